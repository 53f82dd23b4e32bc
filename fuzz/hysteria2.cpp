// hysteria2's readers of what its server sends: the answer to a TCP request (read as it arrives, piece
// by piece, which must agree with reading it whole), UDP message datagrams with their fragments put back
// together, and the HTTP/3 login answer off a stream made of the fuzzer's bytes. The first byte picks
// the reader and, for the streams, the read size.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/outbound/quic_frames.hpp"
#include "engine/transport/h3.hpp"
#include "peer.hpp"

using namespace zv::engine;

namespace {

void tcp_answer(std::string_view in) {
  auto whole = hysteria2::read_tcp_answer(in);
  if (whole.used > in.size()) std::abort();
  if ((whole.state == hysteria2::TcpAnswer::ok || whole.state == hysteria2::TcpAnswer::refused) && whole.used == 0) {
    std::abort();
  }
  // The first prefix that decides must decide as the whole input does.
  for (size_t n = 0; n <= in.size(); ++n) {
    auto part = hysteria2::read_tcp_answer(in.substr(0, n));
    if (part.state == hysteria2::TcpAnswer::incomplete) continue;
    if (part.state != whole.state || part.used != whole.used || part.message != whole.message) std::abort();
    break;
  }
}

// Datagrams as two-byte lengths and their bytes; every message goes through one session's assembler.
void udp_messages(std::string_view in) {
  FragmentAssembler assembler;
  size_t received = 0;
  while (in.size() >= 2) {
    size_t len = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
    in.remove_prefix(2);
    std::string_view d = in.substr(0, len);
    in.remove_prefix(d.size());
    hysteria2::UdpMessage m;
    if (!hysteria2::parse_udp_message(d, m)) continue;
    if (m.payload.data() < d.data() || m.payload.data() + m.payload.size() != d.data() + d.size()) std::abort();
    received += m.payload.size();
    auto whole = assembler.add(m.packet, m.count == 0 ? 0 : m.frag, m.count == 0 ? 1 : m.count, m.payload, &m.from);
    if (whole && whole->first.size() > received) std::abort();
  }
}

void login_answer(std::string input, size_t chunk) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> task<void> {
        fuzz::Peer peer(input, chunk);
        auto r = co_await h3_read_response(peer, 0, true);
        if (r && (r->status < 200 || r->status > 599)) std::abort();
      },
      asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (sel % 3) {
    case 0:
      tcp_answer(in);
      break;
    case 1:
      udp_messages(in);
      break;
    default:
      login_answer(std::string(in), fuzz::chunk_for(sel >> 2));
  }
  return 0;
}
