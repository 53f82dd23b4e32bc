// What every inbound connection shares: registration with the engine while it lives (so it can be
// closed from anywhere), a buffered reader for protocol heads with size limits, and the routed TCP
// path: route (sniffing on demand), run the trackers, dial, answer the client, relay.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/base/connection.hpp"
#include "engine/base/net.hpp"
#include "engine/base/timeout.hpp"
#include "engine/route/router.hpp"

namespace zv::engine {

class ServiceContext;

// Registers a connection for its lifetime; closing it from another thread closes its streams on the
// connection's own executor.
class ConnectionScope {
 public:
  ConnectionScope(ServiceContext& ctx, Metadata metadata, asio::any_io_executor ex);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

  [[nodiscard]] TrackedConnection& tracked() { return *tracked_; }
  void attach(Stream* s);
  void detach(Stream* s);
  // Closes every attached stream unless `deadline` is pushed on; used for handshakes and idle waits.
  void arm(std::chrono::nanoseconds timeout);
  void disarm();

 private:
  struct State {
    std::vector<Stream*> streams;
    bool alive = true;
    void close_all() {
      for (Stream* s : streams) s->close();
    }
  };
  ServiceContext& ctx_;
  std::shared_ptr<State> state_;
  TrackedPtr tracked_;
  Timeout limit_;
};

// Reads protocol heads from a stream, keeping what was read past them.
class BufferedReader {
 public:
  explicit BufferedReader(Stream& s) : stream_(s) {}
  // Reads more; false at the end of the stream.
  task<bool> fill(size_t limit);
  // Ensures at least n bytes are buffered (reading ahead of them); false at the end of the stream.
  task<bool> need(size_t n);
  // A line ending in CRLF (without it); none at the end of the stream or past `limit` bytes.
  task<std::optional<std::string>> line(size_t limit);
  [[nodiscard]] std::string& data() { return buf_; }
  void consume(size_t n) { buf_.erase(0, n); }
  // What was read past the head, in a string of its own size (the read buffer is far larger).
  [[nodiscard]] std::string take_rest() {
    std::string rest(buf_.data(), buf_.size());
    std::string().swap(buf_);
    return rest;
  }

 private:
  Stream& stream_;
  std::string buf_;
};

enum class ConnectOutcome { connected, rejected, failed };
// Writes the protocol's answer for an outcome; returns false when the client is gone.
using ReplyFn = std::function<task<bool>(ConnectOutcome, const std::string& error)>;

// A datagram flow is sniffed from its first datagram: DNS queries and STUN messages.
class DatagramSniffer final : public Sniffer {
 public:
  explicit DatagramSniffer(std::string_view first) : first_(first) {}
  task<void> sniff(Metadata& m, const std::vector<std::string>& which, Duration timeout) override;

 private:
  std::string_view first_;
};

// The routed TCP path of a proxied connection. `prefix` holds bytes of the payload already read.
// `metadata` is the awaiting caller's and is taken by reference: the frames of a connection's coroutines
// live as long as it does, so each copy of the metadata there would stay for the whole connection.
task<void> handle_tcp(ServiceContext& ctx, ConnectionScope& scope, StreamPtr client, Metadata&& metadata,
                      std::string prefix, ReplyFn reply);

}  // namespace zv::engine
