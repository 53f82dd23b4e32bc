// The vless outbound: version, user id, add-ons (the flow), command and destination ahead of the
// payload; the server answers with its version and add-ons before the first bytes back. The protocol
// leaves encryption to the TLS under it. UDP rides length-prefixed datagrams, or the packet encodings.
#include <openssl/rand.h>

#include <cstring>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/base/log.hpp"
#include "engine/transport/mux.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/packet_encoding.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

namespace {


boost::system::system_error closed_error() { return boost::system::system_error(asio::error::eof); }

// One vless request after the dial.
class VlessConn final : public RequestConn {
 public:
  VlessConn(StreamPtr inner, std::string request, Logger& log, std::string name, AnswerWatch watch)
      : inner_(std::move(inner)),
        request_(std::move(request)),
        log_(log),
        name_(std::move(name)),
        unanswered_(log_, name_, "uuid"),
        watch_(watch) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    co_await read_response_header();
    if (pos_ < rx_.size()) {
      size_t n = std::min(b.size(), rx_.size() - pos_);
      std::memcpy(b.data(), rx_.data() + pos_, n);
      pos_ += n;
      if (pos_ == rx_.size()) rx_.clear(), pos_ = 0;
      co_return n;
    }
    co_return co_await inner_->read_some(b);
  }

  task<void> write_all(asio::const_buffer b) override {
    if (request_.empty()) {
      co_await unanswered_.write(*inner_, b, answered_);
      co_return;
    }
    std::string first = std::exchange(request_, {});
    first_write_.done();
    first.append(static_cast<const char*>(b.data()), b.size());
    unanswered_.sent(watch_);
    co_await unanswered_.write(*inner_, asio::buffer(first), answered_);
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  task<void> end_write() override {
    if (!request_.empty()) co_await write_all(asio::const_buffer());
    co_await inner_->end_write();
  }
  void close() override {
    first_write_.close();
    inner_->close();
  }

  // A request still held is sent by wait_readable, so until then the relay waits there.
  bool readable_now() override { return request_.empty() && (pos_ < rx_.size() || inner_->readable_now()); }

  task<void> wait_readable() override {
    co_await send_held_request();
    if (pos_ < rx_.size()) co_return;
    co_await inner_->wait_readable();
  }

  task<std::optional<size_t>> read_message(asio::mutable_buffer b) override {
    co_await read_response_header();
    if (!co_await need(2)) co_return std::nullopt;
    size_t len = static_cast<size_t>(static_cast<uint8_t>(rx_[pos_]) << 8 | static_cast<uint8_t>(rx_[pos_ + 1]));
    if (!co_await need(2 + len)) fail("server closed the connection inside a frame");
    size_t n = std::min(len, b.size());
    std::memcpy(b.data(), rx_.data() + pos_ + 2, n);
    pos_ += 2 + len;
    co_return n;
  }

  task<void> write_message(asio::const_buffer b) override {
    size_t n = std::min<size_t>(b.size(), 0xFFFF);
    std::string pkt;
    pkt.reserve(n + 2);
    pkt += static_cast<char>(n >> 8);
    pkt += static_cast<char>(n & 0xFF);
    pkt.append(static_cast<const char*>(b.data()), n);
    co_await write_all(asio::buffer(pkt));
  }

 private:
  // Makes `n` bytes available from pos_; false at a clean end of the stream.
  task<bool> need(size_t n) {
    if (pos_ > 0) {
      rx_.erase(0, pos_);
      pos_ = 0;
    }
    bool ok = false;
    try {
      ok = co_await read_at_least(*inner_, rx_, n);
    } catch (const boost::system::system_error& e) {
      if (!answered_) unanswered_.failed(e);
      throw;
    }
    if (!ok && !rx_.empty()) fail("server closed the connection inside a frame");
    co_return ok;
  }

  task<void> send_held_request() {
    if (!request_.empty()) co_await first_write_.wait();
    if (!request_.empty()) co_await write_all(asio::const_buffer());
  }

  task<void> read_response_header() {
    if (answered_) co_return;
    co_await send_held_request();
    if (!co_await need(2)) {
      unanswered_.closed();
      throw closed_error();
    }
    if (rx_[0] != 0) fail(fmt::format("unknown response version {}", static_cast<uint8_t>(rx_[0])));
    size_t addons = static_cast<uint8_t>(rx_[1]);
    if (!co_await need(2 + addons)) fail("server closed the connection inside the response header");
    pos_ = 2 + addons;
    answered_ = true;
    unanswered_.answered();
  }

  [[noreturn]] void fail(const std::string& what) {
    log_.error("{}: {}", name_, what);
    throw stream_error("vless: " + what);
  }

  StreamPtr inner_;
  std::string request_;
  FirstWrite first_write_;
  Logger& log_;
  std::string name_;
  Unanswered unanswered_;
  AnswerWatch watch_;
  std::string rx_;
  size_t pos_ = 0;
  bool answered_ = false;
};


// The xtls-rprx-vision flow over a vless request: the first writes each way travel in padded frames
// (the user id ahead of the first, then command, content length, padding length, content, padding) so
// the sizes of an inner TLS handshake do not show. Command 0 continues padding, 1 ends it (plain bytes
// follow in the outer TLS), 2 ends it and the sender continues below the outer TLS, writing straight to
// the TCP stream. This client ends its own padding with command 1 and follows a server's command 2.
class VisionStream final : public Stream {
  static constexpr uint8_t kContinue = 0, kEnd = 1, kDirect = 2;
  static constexpr size_t kMaxContent = 8192 - 21;
  static constexpr int kMaxPaddedWrites = 8;

 public:
  VisionStream(StreamPtr inner, Stream* tls, const Uuid& uuid, Logger& log, std::string name)
      : inner_(std::move(inner)), tls_(tls), uuid_(uuid), log_(log), name_(std::move(name)) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    for (;;) {
      if (!padded_reads_) {
        if (pos_ < rx_.size()) co_return take(b, rx_.size() - pos_);
        co_return co_await inner_->read_some(b);
      }
      if (content_left_ > 0) {
        if (pos_ == rx_.size()) {
          rx_.clear();
          pos_ = 0;
          if (!co_await read_at_least(*inner_, rx_, std::min<size_t>(content_left_, 4096))) fail("server closed the connection inside a padded frame");
        }
        size_t n = take(b, std::min(content_left_, rx_.size() - pos_));
        content_left_ -= n;
        if (content_left_ == 0 && padding_left_ == 0) finish_frame();
        co_return n;
      }
      if (padding_left_ > 0) {
        // Exact reads only: after a direct command nothing more may be taken through TLS.
        rx_.erase(0, pos_);
        pos_ = 0;
        size_t have = std::min(padding_left_, rx_.size());
        rx_.erase(0, have);
        padding_left_ -= have;
        if (padding_left_ > 0) {
          std::string skip;
          if (!co_await read_at_least(*inner_, skip, padding_left_)) fail("server closed the connection inside a padded frame");
          padding_left_ = 0;
        }
        finish_frame();
        continue;
      }
      // A frame head: the user id before the first one, then command and lengths.
      rx_.erase(0, pos_);
      pos_ = 0;
      if (first_frame_) {
        if (!co_await read_at_least(*inner_, rx_, 16)) {
          if (rx_.empty()) co_return 0;
          fail("server closed the connection inside a padded frame");
        }
        if (std::memcmp(rx_.data(), uuid_.data(), 16) != 0) {
          // A server that does not pad: its bytes are the payload.
          padded_reads_ = false;
          continue;
        }
        rx_.erase(0, 16);
        first_frame_ = false;
      }
      if (!co_await read_at_least(*inner_, rx_, 5)) fail("server closed the connection inside a padded frame");
      command_ = static_cast<uint8_t>(rx_[0]);
      if (command_ > kDirect) fail(fmt::format("unknown vision command {}", command_));
      content_left_ = static_cast<size_t>(static_cast<uint8_t>(rx_[1]) << 8 | static_cast<uint8_t>(rx_[2]));
      padding_left_ = static_cast<size_t>(static_cast<uint8_t>(rx_[3]) << 8 | static_cast<uint8_t>(rx_[4]));
      rx_.erase(0, 5);
      if (content_left_ == 0 && padding_left_ == 0) finish_frame();
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    const auto* p = static_cast<const uint8_t*>(b.data());
    size_t n = b.size();
    if (!padded_writes_ || n == 0) {
      co_await inner_->write_all(b);
      co_return;
    }
    // Pad while the inner traffic looks like a TLS handshake, for a few writes at most.
    bool handshake = n >= 3 && (p[0] == 0x16 || p[0] == 0x14) && p[1] == 0x03;
    bool last = !handshake || ++padded_count_ >= kMaxPaddedWrites;
    std::string out;
    do {
      size_t c = std::min(n, kMaxContent);
      bool final_piece = c == n;
      uint8_t command = final_piece && last ? kEnd : kContinue;
      if (!uuid_sent_) {
        out.append(reinterpret_cast<const char*>(uuid_.data()), uuid_.size());
        uuid_sent_ = true;
      }
      uint16_t pad = 0;
      RAND_bytes(reinterpret_cast<uint8_t*>(&pad), sizeof pad);
      size_t padding = handshake && c < 900 ? 900 - c + pad % 500 : pad % 256;
      padding = std::min(padding, kMaxContent - c);
      out += static_cast<char>(command);
      out += static_cast<char>(c >> 8);
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(padding >> 8);
      out += static_cast<char>(padding & 0xFF);
      out.append(reinterpret_cast<const char*>(p), c);
      size_t at = out.size();
      out.resize(at + padding);
      RAND_bytes(reinterpret_cast<uint8_t*>(out.data() + at), static_cast<int>(padding));
      p += c;
      n -= c;
    } while (n > 0);
    if (last) padded_writes_ = false;
    co_await inner_->write_all(asio::buffer(out));
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  size_t take(asio::mutable_buffer b, size_t avail) {
    size_t n = std::min(b.size(), avail);
    std::memcpy(b.data(), rx_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void finish_frame() {
    if (command_ == kContinue) return;
    padded_reads_ = false;
    if (command_ == kDirect && !switch_to_raw_reads(*tls_)) fail("direct command without TLS");
  }
  [[noreturn]] void fail(const std::string& what) {
    log_.error("{}: vision: {}", name_, what);
    throw stream_error("vision: " + what);
  }

  StreamPtr inner_;
  Stream* tls_;  // the TLS stream under `inner_`, owned by it
  Uuid uuid_;
  Logger& log_;
  std::string name_;
  bool padded_writes_ = true, uuid_sent_ = false;
  int padded_count_ = 0;
  bool padded_reads_ = true, first_frame_ = true;
  uint8_t command_ = kContinue;
  size_t content_left_ = 0, padding_left_ = 0;
  std::string rx_;
  size_t pos_ = 0;
};

struct VlessOptions : ServerOptions {
  std::string uuid;
  std::string flow;
  std::string packet_encoding;
  std::optional<TlsOptions> tls;
  std::optional<TransportOptions> transport;
  std::optional<MultiplexOptions> multiplex;
};

class VlessOutbound final : public UuidOutbound {
 public:
  VlessOutbound(ServiceContext& ctx, std::string tag, const VlessOptions& o, const Uuid& uuid, PacketEncoding encoding,
                std::shared_ptr<TlsConnector> tls)
      : UuidOutbound(ctx, "vless", std::move(tag), o, o.multiplex, encoding, std::move(tls), o.transport),
        uuid_(uuid),
        vision_(o.flow == "xtls-rprx-vision") {}

 private:
  // Vision and multiplex exclude each other, so a multiplexed connection never asks for the flow.
  task<Result<StreamPtr>> open_tcp(const Metadata& m, const Destination& to) override {
    Stream* tls = nullptr;
    auto c = co_await open_with(m, kTcp, to, true, vision_ ? &tls : nullptr);
    if (!c) co_return std::move(c).take_error();
    if (vision_) co_return StreamPtr(std::make_unique<VisionStream>(std::move(*c), tls, uuid_, ctx_.logger(), name()));
    co_return StreamPtr(std::move(*c));
  }

  task<Result<std::unique_ptr<RequestConn>>> open(const Metadata& m, Command command, const Destination& to,
                                                  bool watch_answer) override {
    auto c = co_await open_with(m, command, to, watch_answer, nullptr);
    if (!c) co_return std::move(c).take_error();
    co_return std::unique_ptr<RequestConn>(std::move(*c));
  }

  // With `tls_out`, the request carries the vision flow and the TLS stream under it is handed out.
  task<Result<std::unique_ptr<VlessConn>>> open_with(const Metadata& m, Command command, const Destination& to,
                                                     bool watch_answer, Stream** tls_out) {
    auto request = [&](StreamPtr s, Opening o) {
      std::string h;
      h += '\0';  // version
      h.append(reinterpret_cast<const char*>(uuid_.data()), uuid_.size());
      if (tls_out != nullptr) {
        *tls_out = s.get();
        // Add-ons: field 1 (the flow) of a protobuf message.
        std::string flow = "xtls-rprx-vision";
        h += static_cast<char>(2 + flow.size());
        h += '\x0a';
        h += static_cast<char>(flow.size());
        h += flow;
      } else {
        h += '\0';  // no add-ons
      }
      write_command(h, command, to);
      return std::make_unique<VlessConn>(std::move(s), std::move(h), ctx_.logger(), name(), o.watch);
    };
    co_return co_await open_request(m, watch_answer, request);
  }

  Uuid uuid_;
  bool vision_;
};

}  // namespace

void register_vless_outbound(Registries& r) {
  r.outbounds.add(
      "vless",
      [](Object& o) {
        auto rec = std::make_shared<VlessOptions>();
        read_server_options(o, *rec);
        rec->uuid = o.string("uuid");
        rec->flow = o.string("flow");
        rec->packet_encoding = o.string("packet_encoding");
        rec->tls = read_tls_options(o);
        rec->transport = read_transport_options(o, rec->tls);
        rec->multiplex = read_multiplex_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const VlessOptions&>(rec);
        auto uuid = parse_uuid(o.uuid);
        if (!uuid) return fail(o.uuid.empty() ? std::string("missing uuid") : fmt::format("invalid uuid \"{}\"", o.uuid));
        if (!o.flow.empty() && o.flow != "xtls-rprx-vision") return fail(fmt::format("unknown vless flow \"{}\"", o.flow));
        if (!o.flow.empty() && (!o.tls || !o.tls->enabled || o.transport)) {
          return fail("vless flow xtls-rprx-vision needs TLS and no transport");
        }
        auto encoding = parse_packet_encoding(o.packet_encoding);
        if (!encoding) return fail(fmt::format("unknown packet_encoding \"{}\"", o.packet_encoding));
        if (!o.flow.empty() && o.multiplex) return fail("vless flow xtls-rprx-vision cannot be combined with multiplex");
        auto tls = transport_tls(o.tls, o.transport, o.server);
        if (!tls) return std::move(tls).take_error();
        return std::shared_ptr<Outbound>(
            std::make_shared<VlessOutbound>(ctx, tag, o, *uuid, *encoding, std::move(*tls)));
      });
}

}  // namespace zv::engine
