/*
 * Gathers the helpers the rest of the library shares: the renderings of an error, the JSON form of
 * a discovered device, random ids, the clock and two file operations. The file operations report
 * system failures as Io errors, and write_file_atomic takes part of a fresh uuid_v4 for its
 * temporary name.
 */
#include "lib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/files.hpp"

namespace lan_service {

std::string LanError::text() const {
  switch (kind) {
    case ErrorKind::InvalidText: return "Invalid text message";
    case ErrorKind::TextUnsupported: return "Peer does not support text messages";
    case ErrorKind::Unimplemented: return fmt::format("功能尚未实现: {}", value);
    case ErrorKind::Io: return fmt::format("IO 错误: {}", value);
    case ErrorKind::Json: return fmt::format("JSON 序列化错误: {}", value);
    case ErrorKind::Sqlite: return fmt::format("SQLite 错误: {}", value);
    case ErrorKind::Http: return fmt::format("HTTP 请求错误: {}", value);
    case ErrorKind::InvalidPath: return fmt::format("非法路径: {}", value);
    case ErrorKind::Untrusted: return fmt::format("设备未信任或指纹不匹配: {}", value);
    case ErrorKind::Rejected: return "传输被对端拒绝";
    case ErrorKind::Canceled: return "传输已取消";
    // The only kind that uses both strings: value holds the expected digest, actual the computed
    // one.
    case ErrorKind::ChecksumMismatch: return fmt::format("完整性校验失败: 期望 {}, 实际 {}", value, actual);
    case ErrorKind::Protocol: return fmt::format("协议错误: {}", value);
    case ErrorKind::Config: return fmt::format("配置错误: {}", value);
  }
  return value;
}

std::string LanError::ipc_key() const {
  switch (kind) {
    case ErrorKind::InvalidText: return "native.lanInvalidText";
    case ErrorKind::TextUnsupported: return "native.lanTextUnsupported";
    case ErrorKind::Unimplemented: return "native.lanNotImplemented";
    case ErrorKind::Rejected: return "native.lanRejected";
    // The remaining kinds share one key, so it does not tell a canceled transfer from an
    // input/output failure.
    default: return "native.lanError";
  }
}

std::string LanError::debug() const {
  // Indexed by the numeric value of kind, so the names must keep the order of ErrorKind; a new
  // kind needs its name at the same position.
  static constexpr const char* kNames[] = {"InvalidText", "TextUnsupported", "Unimplemented", "Io",
                                           "Json",        "Sqlite",          "Http",          "InvalidPath",
                                           "Untrusted",   "Rejected",        "Canceled",      "ChecksumMismatch",
                                           "Protocol",    "Config"};
  const char* name = kNames[static_cast<int>(kind)];
  switch (kind) {
    case ErrorKind::InvalidText:
    case ErrorKind::TextUnsupported:
    case ErrorKind::Rejected:
    case ErrorKind::Canceled: return name;
    case ErrorKind::ChecksumMismatch:
      // {:?} quotes and escapes the strings, and the doubled braces print as single ones.
      return fmt::format("ChecksumMismatch {{ expected: {:?}, actual: {:?} }}", value, actual);
    default: return fmt::format("{}({:?})", name, value);
  }
}

ojson to_json(const DiscoveredDevice& v) {
  ojson o = ojson::object();
  o["alias"] = v.alias;
  o["fingerprint"] = v.fingerprint;
  o["address"] = v.address;
  o["port"] = v.port;
  if (v.device_type)
    o["deviceType"] = std::string(protocol::device_type_name(*v.device_type));
  else
    o["deviceType"] = nullptr;
  o["trusted"] = v.trusted;
  return o;
}

std::string uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The random source failing is fatal for ids that must not be guessed.
    std::abort();
  }
  // Sets the version digit to 4 and, next, the top two variant bits to 10: 0xAB becomes 0x4B and
  // 0xFF becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // The dashes fall after 4, 6, 8 and 10 bytes, giving groups of 8-4-4-4-12 digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Creates the directory or adopts an existing one, then checks what is really there: a real
// directory, owned by the effective user, with mode 0700.
LanResult<void> prepare_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error code is not examined because mkdir below fails, and reports it, if the parent is
  // still absent.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return LanError::io(zv::os_error_text(errno));
  struct stat st {};
  // lstat describes a link itself; stat would follow it and the symbolic link test could not
  // succeed.
  if (::lstat(dir.c_str(), &st) != 0) return LanError::io(zv::os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return LanError::io(fmt::format("{} is a symbolic link", dir.string()));
  if (!S_ISDIR(st.st_mode)) return LanError::io(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) return LanError::io(fmt::format("{} belongs to another user", dir.string()));
  // The mask includes the set-id and sticky bits, so 02700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return LanError::io(zv::os_error_text(errno));
  return {};
}

// The bytes go to a temporary file beside the target, which is then renamed over it, so a reader
// sees the old content or the new, not a part. Being in the same directory keeps the rename within
// one file system.
LanResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp-{}", uuid_v4().substr(0, 8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return LanError::io(zv::os_error_text(errno));
  // The mode is set explicitly: the process umask must not widen or narrow it.
  bool good = ::fchmod(fd, mode) == 0;
  // errno is saved at once, since the close and unlink calls that follow may overwrite it.
  int err = good ? 0 : errno;
  if (good) {
    auto w = zv::write_all(fd, bytes);
    if (!w.ok()) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return LanError::io(w.error());
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // content that was not yet written.
    if (::fsync(fd) != 0) {
      good = false;
      err = errno;
    }
  }
  ::close(fd);
  // After an earlier failure the rename is not attempted and err already holds the cause;
  // otherwise the cause is the rename itself.
  if (!good || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (good) err = errno;
    ::unlink(tmp.c_str());
    return LanError::io(zv::os_error_text(err));
  }
  return {};
}

}  // namespace lan_service
