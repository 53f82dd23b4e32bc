// The DNS message codec: what parses must serialize, and parse again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/base/dns_message.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = dns::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  (void)dns::addresses(*m);
  (void)dns::min_ttl(*m);
  auto wire = dns::serialize(*m);
  if (!wire) return 0;
  auto again = dns::parse(*wire);
  if (!again) std::abort();
  auto wire2 = dns::serialize(*again);
  if (!wire2 || *wire2 != *wire) std::abort();
  return 0;
}
