#include "rule_import.hpp"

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
  // Only a regular file is read: a FIFO nobody writes to would hold the open forever.
  auto bytes = zv::read_file_limited(path, eng::kMaxRuleSetBytes, eng::kRuleSetTooLarge);
  if (!bytes) {
    return zv::fail(bytes.error() == eng::kRuleSetTooLarge ? bytes.error() : fmt::format("open {}: {}", path, bytes.error()));
  }
  auto text = import_rule_set(*bytes);
  if (!text) return std::move(text).take_error();
  std::string line = *text + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return zv::fail("write output failed");
  return {};
}

}  // namespace vesmark
