// The anytls client session reading a server made of the fuzzer's bytes: frames of every command,
// lengths that run past the input, answers for streams never opened, padding schemes the server hands
// over, alerts and heartbeats. The first byte picks how many streams share the session, whether each
// writes before it reads, and the read size; the rest is everything the server sends after TLS.
#include <cstdint>
#include <memory>

#include "engine/base/log.hpp"
#include "engine/base/stream.hpp"
#include "engine/outbound/anytls.hpp"
#include "peer.hpp"

using namespace zv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  size_t chunk = fuzz::chunk_for(sel);
  int streams = 1 + ((sel >> 2) & 1);
  bool write_first = (sel & 8) != 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  static Logger* log = [] {
    auto* l = new Logger;
    std::string error;
    l->configure(true, LogLevel::error, false, "", error);
    return l;
  }();
  asio::io_context io;
  AnytlsSessionHandle session(std::make_unique<fuzz::Peer>(input, chunk), io.get_executor(), *log, "fuzz-password");
  int left = streams;
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> task<void> {
          StreamPtr s = session.open(Destination::parse_host(i == 0 ? "example.com" : "10.0.0.1", 443));
          if (write_first) {
            try {
              // Large enough to be cut into several padded packets.
              std::string body(3000, 'x');
              co_await s->write_all(asio::buffer(body));
            } catch (const std::exception&) {
            }
          }
          co_await fuzz::drain(*s);
          s->close();
          --left;
        },
        asio::detached);
  }
  // Until every stream has ended; then what is ready runs, and the rest is dropped with the loop.
  while (left > 0 && io.run_one() > 0) {
  }
  session.close();
  io.poll();
  return 0;
}
