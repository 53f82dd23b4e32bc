// The HTTP/2 (`http`) and gRPC transports reading a server made of the fuzzer's bytes: the server's
// preface and frames through the HTTP/2 session, the response checks, and gRPC's message framing on
// top. The first byte picks the transport and the read size.
#include <cstdint>
#include <memory>

#include "engine/base/stream.hpp"
#include "engine/transport/transport.hpp"
#include "peer.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  TransportOptions o;
  o.type = (sel & 1) != 0 ? "grpc" : "http";
  o.service_name = "svc";
  size_t chunk = fuzz::chunk_for(sel >> 1);
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> task<void> {
        Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(60));
        auto s = co_await open_transport(std::make_unique<fuzz::Peer>(input, chunk), o, "example.com", deadline);
        deadline.cancel();
        if (!s) co_return;
        try {
          co_await (*s)->write_all(asio::buffer("hello", 5));
          co_await (*s)->end_write();
        } catch (const std::exception&) {
        }
        co_await fuzz::drain(**s);
        (*s)->close();
      },
      asio::detached);
  io.run();
  return 0;
}
