// The SOCKS codec from the client's side: the SOCKS5 exchange against a server made of the fuzzer's
// bytes (method choice, login answer, reply with its bound address), and the address encodings that
// SOCKS, the vmess family and UDP over TCP frames carry, which must write back to what they read.
// The first byte picks the mode and, for the exchange, the login, command and read size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/base/socks_address.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/udp_over_tcp.hpp"
#include "peer.hpp"

using namespace zv::engine;

namespace {

// An address that read must write back to the very bytes it was read from, but for the letter case of
// a domain (which reading lowers) and an IP literal given as a domain (which becomes an address).
void address_round_trip(std::string_view in, const AddressForm& form) {
  Destination d;
  int used = read_address(in, form, d);
  if (used <= 0) return;
  if (static_cast<size_t>(used) > in.size()) std::abort();
  std::string out;
  write_address(out, d, form);
  Destination again;
  if (read_address(out, form, again) != static_cast<int>(out.size())) std::abort();
  if (again.domain != d.domain || again.address != d.address || again.port != d.port) std::abort();
}

void frame_round_trip(std::string_view in) {
  Destination from;
  std::string_view payload;
  int used = read_udp_over_tcp_frame(in, from, payload);
  if (used <= 0) return;
  if (static_cast<size_t>(used) > in.size()) std::abort();
  std::string out;
  write_udp_over_tcp_frame(out, from, payload);
  Destination again;
  std::string_view payload_again;
  if (read_udp_over_tcp_frame(out, again, payload_again) != static_cast<int>(out.size())) std::abort();
  if (payload_again != payload || again.port != from.port) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (sel & 3) {
    case 0:
      address_round_trip(rest, kSocksAddress);
      return 0;
    case 1:
      address_round_trip(rest, kPortFirstAddress);
      return 0;
    case 2:
      frame_round_trip(rest);
      return 0;
    default:
      break;
  }
  bool login = (sel & 4) != 0;
  char command = (sel & 8) != 0 ? 3 : 1;
  size_t chunk = fuzz::chunk_for(sel >> 4);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> task<void> {
        fuzz::Peer peer(std::string(rest), chunk);
        try {
          (void)co_await socks5_request(peer, command, Destination::parse_host("example.com", 443),
                                        login ? "user" : "", login ? "pass" : "");
        } catch (const std::exception&) {
        }
      },
      asio::detached);
  io.run();
  return 0;
}
