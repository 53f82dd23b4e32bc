// Differential: whatever the converter keeps from any subscription body (share links, base64 lists,
// Clash and engine documents) is accepted by the core's own readers as one profile, built the way
// `vesmark-core check` builds it. A refusal is a finding: the converter wrote a node the core cannot run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "registries.hpp"
#include "subconv/generate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 10)) return 0;
  subconv::generate::Options options;
  options.exclude_protocol = "";  // every protocol, shadowsocksr included, as when the user lifts the default
  auto got = subconv::generate::nodes_from_body(std::string_view(reinterpret_cast<const char*>(data), size), options);
  if (!got) return 0;
  zv::json outbounds = got->document;
  // The profile around the nodes always has a direct outbound, which a detour may name.
  bool direct = false;
  for (const auto& node : outbounds) direct = direct || (node.is_object() && node.value("tag", zv::json()) == "direct");
  if (!direct) outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  zv::json doc = {{"log", {{"disabled", true}}}, {"outbounds", std::move(outbounds)}};
  auto built = vesmark::build_engine(doc.dump(-1, ' ', false, zv::json::error_handler_t::replace));
  if (!built) {
    std::fprintf(stderr, "the core refused what the converter wrote: %s\n%s\n", built.error().c_str(),
                 doc.dump(2, ' ', false, zv::json::error_handler_t::replace).c_str());
    std::abort();
  }
  (void)(*built)->close();
  return 0;
}
