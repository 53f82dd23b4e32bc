/*
 * Appends log records to one file through a process-wide sink and moves that file aside when it
 * would grow too large. install opens the file and stores it in the sink; write asks accepts,
 * formats the line without holding the lock, then locks to rotate if needed and append. A
 * descriptor of -1 means no target, and records are then dropped.
 */
#include "src/shell/log_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "common/files.hpp"

namespace shell::log_sink {

namespace {

// mu guards the other fields. size is a running count, taken from the file at opening and raised
// after each successful write, so no write needs a stat call.
struct Sink {
  std::mutex mu;
  int fd = -1;
  Options options;
  std::uintmax_t size = 0;
};

Sink& sink() {
  static Sink s;
  return s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool quiet_target(std::string_view target) {
  // Prefix match, so "mdns::responder" and "polling::epoll" count as their library.
  for (std::string_view noisy : {"mdns", "polling"}) {
    // The "::" test keeps longer names out: "mdns::responder" matches, "mdnsd" does not.
    if (target.substr(0, noisy.size()) == noisy &&
        (target.size() == noisy.size() || target.substr(noisy.size(), 2) == "::"))
      return true;
  }
  return false;
}

int open_log(const std::filesystem::path& file, std::uintmax_t& size) {
  // O_NOFOLLOW makes opening fail if the file name is a symbolic link; mode 0600 applies only when
  // the file is created.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return fd;
}

}  // namespace

zv::Status install(const Options& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.file.parent_path(), ec);
  if (ec) return zv::fail(ec.message());
  std::uintmax_t size = 0;
  int fd = open_log(options.file, size);
  if (fd < 0) return zv::fail(zv::os_error_text(errno));
  auto& s = sink();
  std::lock_guard lock(s.mu);
  // The old target is closed only after the new one has opened, so a failed install leaves logging
  // as it was.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.options = options;
  s.size = size;
  return {};
}

void uninstall() {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

bool accepts(Level level, std::string_view target) {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (s.fd < 0) return false;
  Level min = s.options.level;
  // Only ever raises the threshold: a sink set to Error stays at Error for these targets.
  if (quiet_target(target) && min < Level::Warn) min = Level::Warn;
  return level >= min;
}

void write(Level level, std::string_view target, std::string_view text) {
  if (!accepts(level, target)) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = fmt::format("{}[{}][{}] {}\n", stamp, target, level_name(level), text);

  auto& s = sink();
  std::lock_guard lock(s.mu);
  // accepts released the lock on return, so uninstall may have run since; hence the second check.
  if (s.fd < 0) return;
  // With a limit of 4194304, a size of 4194300 and a 10-byte line rotate first. An empty file is
  // never rotated, however long the line, and a limit of 0 turns rotation off.
  if (s.options.rotate_bytes > 0 && s.size > 0 && s.size + line.size() > s.options.rotate_bytes) {
    auto old = s.options.file;
    old += ".old";
    std::error_code ec;
    std::filesystem::rename(s.options.file, old, ec);
    if (!ec) {
      std::uintmax_t size = 0;
      int fd = open_log(s.options.file, size);
      // If reopening fails, the old descriptor stays in use and follows the renamed file.
      if (fd >= 0) {
        ::close(s.fd);
        s.fd = fd;
        s.size = size;
      }
    }
  }
  // A failed write cannot be reported anywhere better than the log itself; drop it.
  if (zv::write_all(s.fd, line).ok()) s.size += line.size();
}

}  // namespace shell::log_sink
