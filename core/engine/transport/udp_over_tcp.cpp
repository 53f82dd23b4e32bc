/*
 * Frames datagrams onto a proxied stream and cuts them back out. open_udp_over_tcp sends the
 * version 2 request when one is due, then hands the stream to a packet connection whose send and
 * receive go through the frame writer and reader below. Received bytes collect in one buffer
 * shared across calls, because stream reads do not line up with frames.
 */
#include "engine/transport/udp_over_tcp.hpp"

#include <cstring>

#include <fmt/format.h>

#include "engine/base/socks_address.hpp"
#include "engine/base/stream.hpp"

namespace zv::engine {

namespace {

constexpr size_t kMaxPayload = 0xFFFF;

class UdpOverTcpConn final : public PacketConn {
 public:
  explicit UdpOverTcpConn(StreamPtr s) : stream_(std::move(s)) {}

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      // A single read can bring several frames, so the buffer is tried before the stream is read
      // again.
      Destination from;
      std::string_view payload;
      int used = read_udp_over_tcp_frame(std::string_view(buf_).substr(pos_), from, payload);
      if (used < 0) throw stream_error("udp over tcp: malformed frame");
      if (used > 0) {
        // A datagram longer than the caller's buffer is cut short; pos_ still moves past the whole
        // frame, so the next one starts at its own header.
        size_t n = std::min(payload.size(), b.size());
        std::memcpy(b.data(), payload.data(), n);
        pos_ += static_cast<size_t>(used);
        co_return std::pair{n, from};
      }
      // Shifting the buffer waits until no whole frame is left, so a run of small frames costs one
      // erase instead of one each.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char tmp[16384];
      size_t n = co_await stream_->read_some(asio::buffer(tmp));
      if (n == 0) throw boost::system::system_error(asio::error::eof);
      buf_.append(tmp, n);
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    if (b.size() > kMaxPayload) co_return;  // cannot be framed; dropped like an oversized datagram
    std::string frame;
    write_udp_over_tcp_frame(frame, to, std::string_view(static_cast<const char*>(b.data()), b.size()));
    co_await stream_->write_all(asio::buffer(frame));
  }

  void close() override { stream_->close(); }

 private:
  StreamPtr stream_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

UdpOverTcpOptions read_udp_over_tcp_options(Object& o) {
  UdpOverTcpOptions out;
  const json* u = o.get("udp_over_tcp");
  if (u == nullptr) return out;
  if (u->is_boolean()) {
    out.enabled = u->get<bool>();
    return out;
  }
  auto uo = o.object("udp_over_tcp");
  out.enabled = uo->boolean("enabled");
  auto v = uo->integer("version", 0, 2);
  out.version = v == 0 ? 2 : static_cast<int>(v);
  uo->finish();
  return out;
}

Destination udp_over_tcp_address(int version) {
  return Destination{std::string(version == 1 ? kUdpOverTcpMagicV1 : kUdpOverTcpMagicV2), {}, 0};
}

void write_udp_over_tcp_frame(std::string& out, const Destination& to, std::string_view payload) {
  // The SOCKS address form with the frame's own type numbers.
  std::string addr;
  write_socks_address(addr, to);
  // SOCKS types 1, 4 and 3 become 0, 1 and 2.
  addr[0] = addr[0] == '\x01' ? '\x00' : addr[0] == '\x04' ? '\x01' : '\x02';
  out += addr;
  // High byte first: 300 bytes give 01 2C. Callers must keep the payload within 65535 bytes, as
  // send does.
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  out.append(payload);
}

int read_udp_over_tcp_frame(std::string_view data, Destination& from, std::string_view& payload) {
  if (data.empty()) return 0;
  char type = data[0] == '\x00' ? '\x01' : data[0] == '\x01' ? '\x04' : data[0] == '\x02' ? '\x03' : '\0';
  if (type == '\0') return -1;
  std::string head(1, type);
  // 258 bytes hold the longest address: a length byte, a 255-byte name and the port.
  head.append(data.substr(1, 256 + 2));
  int used = read_socks_address(head, from);
  if (used <= 0) return used;
  size_t at = static_cast<size_t>(used);
  // An IPv4 frame with payload "hi" has 7 address bytes, the length at 7 and 8 and the payload at
  // 9, so 11 is returned.
  if (data.size() < at + 2) return 0;
  size_t len = static_cast<size_t>(static_cast<unsigned char>(data[at]) << 8 | static_cast<unsigned char>(data[at + 1]));
  if (data.size() < at + 2 + len) return 0;
  payload = data.substr(at + 2, len);
  return static_cast<int>(at + 2 + len);
}

task<Result<PacketConnPtr>> open_udp_over_tcp(StreamPtr stream, int version, const Destination& to) {
  if (version == 2) {
    std::string request(1, '\0');  // not connected: every frame names its destination
    // Unlike frames, the request keeps the SOCKS type numbers.
    write_socks_address(request, to);
    try {
      co_await stream->write_all(asio::buffer(request));
    } catch (const std::exception& e) {
      stream->close();
      co_return fail(fmt::format("udp over tcp: {}", e.what()));
    }
  }
  co_return PacketConnPtr(std::make_unique<UdpOverTcpConn>(std::move(stream)));
}

}  // namespace zv::engine
