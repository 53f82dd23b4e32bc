// hysteria's (v1) readers of what its server sends: the server hello on the control stream and the
// answer to a stream's request (each read as it arrives, piece by piece, which must agree with reading
// it whole), UDP message datagrams with their fragments put back together, and the XOR packet mask (any
// packet opens or is refused without harm; what we seal opens to itself). The first byte picks the
// reader; for the mask, the next byte is the password's length, then the password, then the packet.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>

#include "engine/outbound/quic_frames.hpp"

using namespace zv::engine;

namespace {

// The first prefix that decides must decide as the whole input does.
template <class Reader>
void read_in_pieces(std::string_view in, Reader read) {
  auto whole = read(in);
  if (whole.used > in.size()) std::abort();
  if (whole.state == hysteria::Read::complete && whole.used == 0) std::abort();
  if (whole.state == hysteria::Read::complete && whole.message.size() > hysteria::kMaxMessage) std::abort();
  for (size_t n = 0; n <= in.size(); ++n) {
    auto part = read(in.substr(0, n));
    if (part.state == hysteria::Read::incomplete) continue;
    if (part.state != whole.state || part.used != whole.used || part.accepted != whole.accepted ||
        part.message != whole.message) {
      std::abort();
    }
    break;
  }
}

// Datagrams as two-byte lengths and their bytes; every message goes through one session's assembler.
void udp_messages(std::string_view in) {
  FragmentAssembler assembler;
  while (in.size() >= 2) {
    size_t len = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
    in.remove_prefix(2);
    std::string_view d = in.substr(0, len);
    in.remove_prefix(d.size());
    hysteria::UdpMessage m;
    if (!hysteria::parse_udp_message(d, m)) continue;
    if (m.frag >= m.count || m.host.size() > hysteria::kMaxHost) std::abort();
    if (m.data.data() + m.data.size() != d.data() + d.size()) std::abort();
    Destination from = Destination::parse_host(m.host, m.port);
    auto whole = assembler.add(m.id, m.frag, m.count, m.data, &from);
    if (whole && whole->first.size() > FragmentAssembler::kMaxMessage) std::abort();
  }
}

void mask(std::string_view in) {
  if (in.empty()) return;
  size_t plen = std::min<size_t>(static_cast<uint8_t>(in[0]), in.size() - 1);
  hysteria::XorObfuscator x(std::string(in.substr(1, plen)));
  std::string packet(in.substr(1 + plen));
  std::string opened = packet;
  if (x.open(opened)) {
    if (opened.size() + x.overhead() != packet.size()) std::abort();
  } else if (packet.size() > x.overhead()) {
    std::abort();
  }
  std::string sealed = packet;
  x.seal(sealed);
  if (sealed.size() != packet.size() + x.overhead()) std::abort();
  if (!x.open(sealed) && !packet.empty()) std::abort();
  if (!packet.empty() && sealed != packet) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      read_in_pieces(in, hysteria::read_server_hello);
      break;
    case 1:
      read_in_pieces(in, hysteria::read_answer);
      break;
    case 2:
      udp_messages(in);
      break;
    default:
      mask(in);
  }
  return 0;
}
