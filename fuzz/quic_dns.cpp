// The answers of DNS over QUIC and DNS over HTTP/3 servers, read off a stream made of the fuzzer's
// bytes: DoQ's length and message; DoH3's HTTP/3 frames, header block and body, then the message. The
// first byte picks the protocol and the read size.
#include <cstdint>
#include <cstdlib>

#include "engine/dns/dns.hpp"
#include "engine/transport/h3.hpp"
#include "peer.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  bool http3 = (sel & 1) != 0;
  size_t chunk = fuzz::chunk_for(sel >> 1);
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> task<void> {
        fuzz::Peer peer(input, chunk);
        zv::Result<dns::Message> answer = zv::fail("none");
        if (http3) {
          auto r = co_await h3_read_response(peer, dns::kMaxMessage);
          if (!r) co_return;
          if (r->body.size() > dns::kMaxMessage) std::abort();
          answer = dns_over_http3_answer(*r);
        } else {
          answer = co_await read_dns_over_quic_answer(peer);
        }
        if (answer && !answer->response) std::abort();
      },
      asio::detached);
  io.run();
  return 0;
}
