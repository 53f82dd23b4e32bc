// Rule sets in both forms: whatever reads must survive a round trip through the compiled form and build.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/route/rule_set.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = decode_rule_set(text, "");
  if (!doc) return 0;
  std::string compiled = write_compiled_rule_set(*doc);
  auto again = read_compiled_rule_set(compiled);
  // A set that read once must read again from its own compiled form, to the same bytes.
  if (!again || write_compiled_rule_set(*again) != compiled) std::abort();
  (void)encode_source_rule_set(*doc);
  RuleSet set("fuzz");
  (void)set.load(*doc);
  return 0;
}
