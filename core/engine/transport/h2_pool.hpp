// The HTTP/2 sessions an outbound with the `http` or `grpc` transport shares between its connections, as
// HTTP/2 and gRPC clients do: each proxied connection is one request stream on a session of its event
// loop. A session at its server's limit of concurrent streams takes no more, and the next connection
// dials another; a session the server ended or refuses streams on (GOAWAY) is not used again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/net.hpp"
#include "engine/transport/loop_sessions.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

class Deadline;

class H2Pool {
 public:
  // Connects to the server and opens what runs under HTTP/2 (TLS, or nothing for cleartext), within the
  // deadline.
  using Dial = std::function<task<Result<StreamPtr>>(const Metadata&, Deadline&)>;

  // A session whose last stream ended stays this long for the next connections to skip their TCP and TLS
  // handshakes, then closes. Below the minute after which servers and NAT tables commonly drop a quiet
  // connection: we end it before it can be dropped silently under a new stream.
  static constexpr std::chrono::seconds kIdleSession{30};

  // `host` is the authority when the options name none; `over_tls` says whether `dial` brings TLS.
  H2Pool(TransportOptions options, std::string host, bool over_tls, Dial dial);
  ~H2Pool();
  H2Pool(const H2Pool&) = delete;
  H2Pool& operator=(const H2Pool&) = delete;

  // One connection's request stream, on a pooled session of this loop or a new one. Connections that
  // come while this loop dials a session wait for that dial, and share its failure.
  task<Result<StreamPtr>> open(const Metadata& metadata, Deadline& deadline);
  // Closes every session, and with them their streams.
  void close();

 private:
  struct Session;
  struct Flight;
  StreamPtr take_stream(Session& s) const;

  TransportOptions o_;
  std::string host_;
  bool over_tls_;
  Dial dial_;
  // Shared with the sessions' idle limits, which may fire after the pool is gone.
  std::shared_ptr<LoopSessions<Session>> sessions_ = std::make_shared<LoopSessions<Session>>();
  std::mutex mu_;
  std::vector<std::shared_ptr<Flight>> flights_;  // a dial under way, at most one per loop
  bool closed_ = false;
};

}  // namespace zv::engine
