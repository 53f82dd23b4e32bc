// The WebSocket and HTTP upgrade transports reading a server made of the fuzzer's bytes: the upgrade
// answer's head and then the frames (lengths in all three sizes, control frames, close, masked frames
// a server must not send). The first byte picks the transport, early data, whether a valid upgrade
// answer is put ahead of the input (so the frames get the fuzzer's attention) and the read size.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "common/encoding.hpp"
#include "engine/base/stream.hpp"
#include "engine/transport/transport.hpp"
#include "peer.hpp"

using namespace zv::engine;

namespace {

// The answer a real server gives to the upgrade request the transport wrote.
std::string switching_answer(const std::string& request) {
  std::string accept;
  const std::string name = "Sec-WebSocket-Key: ";
  if (auto at = request.find(name); at != std::string::npos) {
    auto end = request.find("\r\n", at);
    std::string in = request.substr(at + name.size(), end - at - name.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
    accept = "Sec-WebSocket-Accept: " + zv::base64_encode(std::string_view(reinterpret_cast<char*>(md), n)) + "\r\n";
  }
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  TransportOptions o;
  o.type = (sel & 1) != 0 ? "httpupgrade" : "ws";
  if ((sel & 2) != 0 && o.type == "ws") o.max_early_data = 2048;
  bool answer = (sel & 4) != 0;
  size_t chunk = fuzz::chunk_for(sel >> 3);
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> task<void> {
        auto peer = std::make_unique<fuzz::Peer>(input, chunk);
        if (answer) peer->before_first_read = switching_answer;
        Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(60));
        auto s = co_await open_transport(std::move(peer), o, "example.com", deadline);
        if (!s) co_return;
        try {
          co_await (*s)->write_all(asio::buffer("hello", 5));
        } catch (const std::exception&) {
        }
        co_await fuzz::drain(**s);
        (*s)->close();
        deadline.cancel();
      },
      asio::detached);
  io.run();
  return 0;
}
