// tuic's readers of what its server sends: Packet commands (any command may arrive where one is read)
// with their fragments put back together per association, and the address encoding, which must write
// back to what it read. Input: datagrams as two-byte lengths and their bytes; the first byte picks
// whether they go through the command reader or the address reader alone.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "engine/outbound/quic_frames.hpp"

using namespace zv::engine;

namespace {

void address_round_trip(std::string_view in) {
  Destination d;
  bool none = false;
  int used = tuic::read_address(in, 0, d, none);
  if (used <= 0 || none) return;
  if (static_cast<size_t>(used) > in.size()) std::abort();
  // Reading normalises: it may lower a domain's case, drop its final dot, and a name that is then an IP
  // literal becomes an address the next time. After two rounds it must stand still.
  std::string text;
  for (int round = 0; round < 3; ++round) {
    std::string out;
    tuic::write_address(out, d);
    if (round == 2 && out != text) std::abort();
    text = out;
    if (tuic::read_address(text, 0, d, none) != static_cast<int>(text.size()) || none) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool addresses = (data[0] & 1) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::map<uint16_t, FragmentAssembler> associations;
  while (in.size() >= 2) {
    size_t len = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
    in.remove_prefix(2);
    std::string_view d = in.substr(0, len);
    in.remove_prefix(d.size());
    if (addresses) {
      address_round_trip(d);
      continue;
    }
    tuic::Packet p;
    if (!tuic::parse_packet(d, p)) continue;
    if (p.frag >= p.total || p.payload.data() + p.payload.size() != d.data() + d.size()) std::abort();
    if (!p.no_address) address_round_trip(d.substr(10));
    auto whole = associations[p.assoc].add(p.id, p.frag, p.total, p.payload, p.no_address ? nullptr : &p.from);
    if (whole && whole->first.size() > 255 * 0xFFFF) std::abort();
  }
  return 0;
}
