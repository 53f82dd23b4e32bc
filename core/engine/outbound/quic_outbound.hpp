// What the QUIC-based outbounds (hysteria, hysteria2, tuic) share: the frame of an outbound keeping one
// authenticated QUIC connection to its server, and UDP associations carried in the connection's
// datagrams as hysteria and hysteria2 carry them (a session id per association, fragmented messages put
// back together, the newest messages queued for the reader, a table of the connection's associations).
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/base/log.hpp"
#include "engine/base/stream.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/quic_frames.hpp"
#include "engine/transport/quic.hpp"

namespace zv::engine {

// A QUIC connection to `server` over a packet connection from the outbound's dialer, so detours and
// interface binding apply; the handshake has the dial timeout.
inline task<Result<QuicConnectionPtr>> dial_quic(ServiceContext& ctx, Dialer& dialer, const Metadata& m,
                                                 QuicClientOptions q, Destination server) {
  Metadata meta = m;
  meta.network = Network::udp;
  auto packets = co_await dialer.listen_udp(meta);
  if (!packets) co_return std::move(packets).take_error();
  q.handshake_timeout = engine::dial_timeout(ctx, dialer.options());
  co_return co_await QuicConnection::connect(std::move(*packets), server, std::move(q));
}

// An outbound that keeps one authenticated QUIC connection to its server, made by `login` when there is
// none, shared by every connection through it and closed with the outbound. `Session` holds the
// connection as `conn`.
template <class Options, class Session>
class QuicOutbound : public Outbound {
 public:
  QuicOutbound(std::string type, ServiceContext& ctx, std::string tag, Options o, QuicClientOptions quic)
      : Outbound(std::move(type), std::move(tag), offered_networks(o.dial), detour_dependency(o.dial)),
        ctx_(ctx), dialer_(ctx, o.dial), o_(std::move(o)), quic_(std::move(quic)) {}

  Status start(Stage stage, CloseList&) override { return stage == Stage::start ? dialer_.resolve() : Status{}; }

  Status close() override {
    if (auto s = login_slot_.close()) s->conn->close(0, {});
    return {};
  }

 protected:
  // Connects to the server and logs in.
  virtual task<Result<std::shared_ptr<Session>>> login(const Metadata& m) = 0;

  [[nodiscard]] std::string name() const { return fmt::format("outbound/{}[{}]", type(), tag()); }

  // The live authenticated connection, made when there is none. One login at a time: dials that arrive
  // meanwhile wait for it and use the connection it makes. A failed login is logged once (not the
  // "closed" of an outbound being closed).
  task<Result<std::shared_ptr<Session>>> connection(const Metadata& m) {
    auto login_once = [this, &m] { return login(m); };
    auto made = co_await login_slot_.get(login_once);
    if (!made) {
      if (made.error() != "closed") ctx_.logger().error("{}: {}", name(), made.error());
      co_return fail(fmt::format("{}: {}", name(), made.error()));
    }
    co_return *made;
  }

  ServiceContext& ctx_;
  Dialer dialer_;
  Options o_;
  QuicClientOptions quic_;
  LoginSlot<Session> login_slot_;
};

// One UDP association in the connection's datagrams. Received messages wait in a queue of the newest
// 256 (older ones are dropped, as datagrams may be); closing leaves the connection's table.
class DatagramSession : public PacketConn {
 public:
  DatagramSession(QuicConnectionPtr conn, uint32_t id, std::function<void()> on_close)
      : conn_(std::move(conn)), id_(id), on_close_(std::move(on_close)) {}
  ~DatagramSession() override { end(); }

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          auto [data, from] = std::move(queue_.front());
          queue_.pop_front();
          size_t n = std::min(data.size(), b.size());
          std::memcpy(b.data(), data.data(), n);
          co_return std::pair{n, from};
        }
        if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (!conn_->alive()) throw stream_error(conn_->error());
      co_await ready_.wait();
    }
  }

  void close() override { end(); }

  // A fragment of one of this session's messages arrived (on the connection's loop).
  void deliver(uint16_t message, uint8_t frag, uint8_t count, std::string_view payload, const Destination* from) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (auto whole = assembler_.add(message, frag, count, payload, from)) {
      if (queue_.size() >= 256) queue_.pop_front();
      queue_.emplace_back(std::move(whole->first), whole->second);
      ready_.notify();
    }
  }

 protected:
  // Marks the session closed, wakes its reader and leaves the table; false when it already was closed.
  bool end() {
    std::function<void()> done;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      done = std::move(on_close_);
    }
    ready_.notify();
    if (done) done();
    return true;
  }

  // How many datagrams a message of `total` bytes takes when each also carries `header` bytes, and how
  // many of the message's bytes each carries (`per`). Throws when the server's datagram size leaves no
  // room or the message would need more than 255 fragments.
  [[nodiscard]] size_t fragments(size_t total, size_t header, std::string_view protocol, size_t& per) const {
    if (!conn_->alive()) throw stream_error(conn_->error());
    size_t room = conn_->max_datagram();
    if (room <= header) throw stream_error(fmt::format("{}: the server takes no datagrams this large", protocol));
    per = room - header;
    size_t count = total == 0 ? 1 : (total + per - 1) / per;
    if (count > 255) throw stream_error(fmt::format("{}: datagram too large", protocol));
    return count;
  }

  QuicConnectionPtr conn_;
  uint32_t id_;

 private:
  Notifier ready_;
  std::function<void()> on_close_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<std::string, Destination>> queue_;
  FragmentAssembler assembler_;
};

// The UDP associations of one connection by session id; shared with the associations, which leave it
// when they close.
template <class S>
class DatagramTable {
 public:
  void add(uint32_t id, const std::shared_ptr<S>& s) {
    std::lock_guard lock(mu_);
    sessions_[id] = s;
  }
  void remove(uint32_t id) {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }
  std::shared_ptr<S> find(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::weak_ptr<S>> sessions_;
};

// Makes a session of the connection's table `table` under `id` and hands it out as a packet connection
// that owns it: dropping that closes the association (the table only refers to it).
template <class S, class... Args>
PacketConnPtr open_datagram_session(const std::shared_ptr<DatagramTable<S>>& table, uint32_t id, Args&&... args) {
  std::weak_ptr<DatagramTable<S>> weak = table;
  auto session = std::make_shared<S>(std::forward<Args>(args)..., id, [weak, id] {
    if (auto t = weak.lock()) t->remove(id);
  });
  table->add(id, session);
  struct Owner final : PacketConn {
    std::shared_ptr<S> s;
    explicit Owner(std::shared_ptr<S> x) : s(std::move(x)) {}
    ~Owner() override { s->close(); }
    task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override { co_return co_await s->receive(b); }
    task<void> send(asio::const_buffer b, const Destination& to) override { co_await s->send(b, to); }
    void close() override { s->close(); }
  };
  return PacketConnPtr(std::make_unique<Owner>(std::move(session)));
}

}  // namespace zv::engine
