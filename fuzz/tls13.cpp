// Our TLS 1.3 client reading a server made of the fuzzer's bytes: records, the ServerHello and its
// extensions, alerts and whatever follows (the encrypted flight fails to open, as it must). The first
// byte picks how the bytes are split into reads.
#include <cstdint>
#include <memory>

#include "engine/base/stream.hpp"
#include "engine/transport/tls13.hpp"
#include "peer.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = fuzz::chunk_for(data[0]);
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> task<void> {
        Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
        Tls13Options o;
        o.server_name = "example.com";
        o.alpn = {"h2"};
        auto seal = [](std::string& hello, size_t at) { hello[at + 31] = 0; };
        auto r = co_await tls13_handshake(std::make_unique<fuzz::Peer>(input, chunk), o, seal, deadline);
        deadline.cancel();
        (void)r;
      },
      asio::detached);
  io.run();
  return 0;
}
