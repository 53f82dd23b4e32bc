#include "rule_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "engine/route/rule_set.hpp"

namespace vesmark {

namespace eng = zv::engine;

namespace {
constexpr const char* kAdGuard = "compiled AdGuard rules cannot be imported losslessly";
}

zv::Result<std::string> import_rule_set(std::string_view bytes) {
  if (bytes.size() > eng::kMaxRuleSetBytes) return zv::fail(std::string(eng::kRuleSetTooLarge));
  auto doc = eng::is_compiled_rule_set(bytes) ? eng::read_compiled_rule_set(bytes) : eng::decode_source_rule_set(bytes);
  if (!doc) return std::move(doc).take_error();
  for (const auto& r : doc->rules) {
    if (eng::has_adguard_rules(r)) return zv::fail(kAdGuard);
  }
  auto encoded = eng::encode_source_rule_set(*doc);
  if (!encoded) return std::move(encoded).take_error();
  return zv::to_compact(*encoded);
}

zv::Status import_rule_set_file(const std::string& path, std::FILE* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zv::fail(fmt::format("open {}: {}", path, zv::os_error_text(errno)));
  // One byte past the limit is enough to know the file is too large; nothing more is read.
  std::string bytes(eng::kMaxRuleSetBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return zv::fail(fmt::format("read {}: {}", path, zv::os_error_text(e)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  auto text = import_rule_set(bytes);
  if (!text) return std::move(text).take_error();
  std::string line = *text + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return zv::fail("write output failed");
  return {};
}

}  // namespace vesmark
