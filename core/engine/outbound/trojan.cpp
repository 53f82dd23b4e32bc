// The trojan outbound: the password's SHA-224 in hex, the command and destination, then the payload, over
// TLS and optionally a transport (WebSocket, HTTP upgrade, HTTP/2, gRPC). UDP rides the same kind of
// stream, each datagram framed with its address and length. With `multiplex`, TCP connections share a
// few trojan connections to the mux destination.
#include <openssl/evp.h>

#include <cstring>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/config/context.hpp"
#include "engine/transport/mux.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

namespace {

// Parsed settings of one outbound. The optionals stay empty when a section was not read, and the
// constructor copies nothing but the hashed password into its own field.
struct TrojanOptions : ServerOptions {
  std::string password;
  std::optional<TlsOptions> tls;
  std::optional<TransportOptions> transport;
  std::optional<MultiplexOptions> multiplex;
};

// Datagrams over a trojan stream: address, length, CRLF, payload; the same both ways.
class TrojanPacketConn final : public PacketConn {
 public:
  explicit TrojanPacketConn(StreamPtr s) : s_(std::move(s)) {}

  // Parses the front of buf_ before reading, so a datagram left over from an earlier read is
  // returned without touching the stream. A partial frame stays in buf_ while more bytes are
  // appended; a malformed address or the end of the stream throws.
  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      Destination from;
      int used = read_socks_address(buf_, from);
      if (used < 0) throw boost::system::system_error(make_error_code(boost::system::errc::bad_message));
      // The 4 bytes after the address are the two length bytes and CRLF. With a 7-byte IPv4
      // address and a 100-byte payload, the frame is complete at 7 + 4 + 100 = 111 bytes.
      if (used > 0 && buf_.size() >= static_cast<size_t>(used) + 4) {
        size_t at = static_cast<size_t>(used);
        // High byte first: 0x01 0x2C gives 300. The uint8_t casts stop a signed char from
        // sign-extending bytes of 0x80 and above.
        size_t len = static_cast<size_t>(static_cast<uint8_t>(buf_[at]) << 8 | static_cast<uint8_t>(buf_[at + 1]));
        if (buf_.size() >= at + 4 + len) {
          size_t copy = std::min(len, b.size());
          std::memcpy(b.data(), buf_.data() + at + 4, copy);
          // Drops the whole frame even when the caller's buffer took only part of the payload;
          // otherwise the next parse would start in the middle of a datagram.
          buf_.erase(0, at + 4 + len);
          co_return std::pair{copy, from};
        }
      }
      char tmp[8192];
      size_t n = co_await s_->read_some(asio::buffer(tmp));
      if (n == 0) throw boost::system::system_error(asio::error::eof);
      buf_.append(tmp, n);
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    std::string pkt;
    write_socks_address(pkt, to);
    // The same capped n fills the two length bytes and bounds the append, so the field and the
    // payload agree.
    size_t n = std::min<size_t>(b.size(), 0xFFFF);
    pkt += static_cast<char>(n >> 8);
    pkt += static_cast<char>(n & 0xFF);
    pkt += "\r\n";
    pkt.append(static_cast<const char*>(b.data()), n);
    co_await s_->write_all(asio::buffer(pkt));
  }

  void close() override { s_->close(); }

 private:
  StreamPtr s_;
  // Bytes read from the stream but not yet returned; it begins at a frame boundary between calls.
  std::string buf_;
};

class TrojanOutbound final : public ServerOutbound {
 public:
  TrojanOutbound(ServiceContext& ctx, std::string tag, const TrojanOptions& o, std::shared_ptr<TlsConnector> tls)
      : ServerOutbound(ctx, "trojan", std::move(tag), o, o.multiplex, std::move(tls), o.transport) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-224 yields 28 bytes, so key_ becomes 56 hex characters. It is computed once here and
    // reused by each request.
    EVP_Digest(o.password.data(), o.password.size(), md, &n, EVP_sha224(), nullptr);
    key_ = hex_encode(std::string_view(reinterpret_cast<char*>(md), n));
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
    // Command 3 asks for UDP, where open_tcp sends 1. The returned stream carries the framed
    // datagrams.
    auto s = co_await open(m, 3, m.destination, false);
    if (!s) co_return std::move(s).take_error();
    co_return PacketConnPtr(std::make_unique<TrojanPacketConn>(std::move(*s)));
  }

 private:
  task<Result<StreamPtr>> open_tcp(const Metadata& m, const Destination& to) override {
    co_return co_await open(m, 1, to, true);
  }

  task<Result<StreamPtr>> open(const Metadata& m, char command, const Destination& to, bool watch_answer) {
    // Capturing by reference works because this coroutine's frame, which holds command and to,
    // stays alive while open_request is awaited.
    auto request = [&](StreamPtr s, Opening o) {
      // For an IPv4 destination the header is 56 + 2 + 1 + 7 + 2 = 68 bytes.
      std::string header = key_ + "\r\n";
      header += command;
      write_socks_address(header, to);
      header += "\r\n";
      return with_request_header(std::move(s), std::move(header), ctx_.logger(), name(), o.watch);
    };
    co_return co_await open_request(m, watch_answer, request);
  }

  std::string key_;
};

}  // namespace

void register_trojan_outbound(Registries& r) {
  r.outbounds.add(
      "trojan",
      [](Object& o) {
        auto rec = std::make_shared<TrojanOptions>();
        read_server_options(o, *rec);
        rec->password = o.string("password");
        rec->tls = read_tls_options(o);
        // Takes the TLS options as input, so they must be read first.
        rec->transport = read_transport_options(o, rec->tls);
        rec->multiplex = read_multiplex_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const TrojanOptions&>(rec);
        if (o.password.empty()) return fail("missing password");
        auto tls = transport_tls(o.tls, o.transport, o.server);
        if (!tls) return std::move(tls).take_error();
        return std::shared_ptr<Outbound>(std::make_shared<TrojanOutbound>(ctx, tag, o, std::move(*tls)));
      });
}

}  // namespace zv::engine
