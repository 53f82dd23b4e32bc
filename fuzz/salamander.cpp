// salamander's de-obfuscation of packets from the server: any packet opens or is refused without
// harm, and what we seal opens to itself. The first byte is the password's length, then the password,
// then the packet.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>

#include "engine/outbound/quic_frames.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  if (size < 1) return 0;
  size_t plen = std::min<size_t>(data[0], size - 1);
  std::string password(reinterpret_cast<const char*>(data) + 1, plen);
  std::string packet(reinterpret_cast<const char*>(data) + 1 + plen, size - 1 - plen);
  hysteria2::Salamander s(password);
  std::string opened = packet;
  if (s.open(opened)) {
    if (opened.size() + s.overhead() != packet.size()) std::abort();
  } else if (packet.size() > s.overhead()) {
    std::abort();
  }
  std::string sealed = packet;
  s.seal(sealed);
  if (sealed.size() != packet.size() + s.overhead()) std::abort();
  if (!s.open(sealed) && !packet.empty()) std::abort();
  if (!packet.empty() && sealed != packet) std::abort();
  return 0;
}
