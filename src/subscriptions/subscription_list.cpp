/*
 * Loads and saves the subscription list as text, parsing it only to check that it is a JSON array
 * and to find the source texts. Saving also writes each distinct source under its digest and
 * afterwards removes copies the new list does not use. The list file is replaced between those two
 * steps, so a failure at any point leaves the stored list with its copies.
 */
#include "src/subscriptions/subscription_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "src/state/digest.hpp"
#include "src/state/storage.hpp"
#include "tun-service/src/utf8.hpp"

namespace fs = std::filesystem;

namespace subscription_list {

namespace {
constexpr const char* kInvalid = "native.subscriptionListInvalid";
constexpr std::string_view kSourceSuffix = ".source";
}  // namespace

zv::Result<std::string> load_subscription_file(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a link fails the regular-file test below. A missing file is
  // no error and gives the JSON text null.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("null");
    return zv::fail(zv::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return zv::fail(kInvalid);
  // O_NOFOLLOW: a link swapped in after the look-up is refused too.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return zv::fail(errno == ELOOP ? std::string(kInvalid) : zv::os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // Asks for at most one byte beyond the limit, enough to tell a file of exactly kListLimit
    // bytes from a longer one without reading the rest. The loop stops past the limit, so the
    // requested size never reaches 0 here.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kListLimit + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return zv::fail(zv::os_error_text(e));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kListLimit) break;
  }
  ::close(fd);
  if (bytes.size() > kListLimit || !utf8::valid(bytes)) return zv::fail(kInvalid);
  auto parsed = zv::parse_json(bytes);
  if (!parsed || !parsed->is_array()) return zv::fail(kInvalid);
  return bytes;
}

zv::Result<std::string> load_subscriptions(const AppDirs& dirs) {
  auto config = dirs.config_dir();
  if (!config) return std::move(config).take_error();
  return load_subscription_file(*config / "subscriptions.json");
}

zv::Status save_subscriptions(const AppDirs& dirs, const std::string& data) {
  auto config = dirs.config_dir();
  if (!config) return std::move(config).take_error();
  return subscription_sources::save(*config, data);
}

}  // namespace subscription_list

namespace subscription_sources {

namespace {

// Matches 64 hexadecimal digits followed by ".source", 71 characters in all. Only such names are
// candidates for removal, so other files in the directory are left alone.
bool copy_name(std::string_view name) {
  constexpr std::size_t kDigits = 64;
  if (name.size() != kDigits + subscription_list::kSourceSuffix.size()) return false;
  if (name.substr(kDigits) != subscription_list::kSourceSuffix) return false;
  for (char c : name.substr(0, kDigits))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

zv::Status save(const fs::path& config_dir, const std::string& list) {
  constexpr const char* kInvalid = "native.subscriptionListInvalid";
  if (list.size() > subscription_list::kListLimit) return zv::fail(kInvalid);
  auto parsed = zv::parse_json(list);
  if (!parsed || !parsed->is_array()) return zv::fail(kInvalid);
  const fs::path sources = config_dir / "subscription-sources";
  std::set<std::string> kept;
  for (const auto& entry : *parsed) {
    // Entries that are not objects or have no sourceRaw are stored in the list as they are,
    // without a copy.
    if (!entry.is_object()) continue;
    auto raw = entry.find("sourceRaw");
    if (raw == entry.end()) continue;
    // A refusal here or below may follow copies already written for earlier entries. The old list
    // is still in place, and a later successful save removes what is unused.
    if (!raw->is_string()) return zv::fail(kInvalid);
    const auto& text = raw->get_ref<const std::string&>();
    if (text.size() > subscription_list::kSourceLimit) return zv::fail("error.subscriptionTooLarge");
    std::string name = digest::sha256_hex(text) + std::string(subscription_list::kSourceSuffix);
    // Entries with identical text share one digest, so the copy is written once.
    if (!kept.contains(name)) {
      if (auto written = storage::write_private(sources / name, text); !written) return written;
      kept.insert(std::move(name));
    }
  }
  if (auto written = storage::write_private(config_dir / "subscriptions.json", list); !written) return written;
  std::error_code ec;
  fs::directory_iterator it(sources, ec);
  // The list is already saved, so trouble with the clean-up is not an error. The directory may
  // also not exist, for instance when no entry ever had a source.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (copy_name(name) && !kept.contains(name)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return {};
}

}  // namespace subscription_sources
