// The multiplex client reading a server made of the fuzzer's bytes: smux, yamux and h2mux frames, the
// padding of the first frames and the per-stream status. The first byte picks the protocol, padding,
// how many streams are opened and the read size; the rest is everything the server sends.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/transport/mux.hpp"
#include "peer.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t sel = data[0];
  MultiplexOptions o;
  static const char* const kProtocols[] = {"smux", "yamux", "h2mux", "smux"};
  o.protocol = kProtocols[sel & 3];
  o.padding = (sel & 4) != 0;
  o.max_streams = 8;
  int streams = 1 + ((sel >> 3) & 1);
  size_t chunk = fuzz::chunk_for(sel >> 4);
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  static Logger* log = [] {
    auto* l = new Logger;
    std::string error;
    l->configure(true, LogLevel::error, false, "", error);
    return l;
  }();
  asio::io_context io;
  bool dialed = false;
  MuxClient client(
      o,
      [&](const Metadata&) -> task<zv::Result<StreamPtr>> {
        // One underlying connection carries every stream of this input.
        if (dialed) co_return zv::fail("one connection only");
        dialed = true;
        co_return StreamPtr(std::make_unique<fuzz::Peer>(input, chunk));
      },
      *log, "fuzz");
  int left = streams;
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> task<void> {
          Metadata m;
          auto s = co_await client.dial(m, Destination::parse_host(i == 0 ? "example.com" : "10.0.0.1", 443));
          if (s) {
            try {
              co_await (*s)->write_all(asio::buffer("hello", 5));
              (*s)->shutdown_write();
            } catch (const std::exception&) {
            }
            co_await fuzz::drain(**s);
            (*s)->close();
          }
          if (--left == 0) client.close();
        },
        asio::detached);
  }
  // Until every stream has ended; then what is ready runs, and a keep-alive timer a session may still
  // hold is dropped with the loop.
  while (left > 0 && io.run_one() > 0) {
  }
  io.poll();
  return 0;
}
