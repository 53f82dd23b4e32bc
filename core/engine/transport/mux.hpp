// Multiplexing many proxied connections over a few connections of an outbound's own protocol, the way
// the `multiplex` object asks: each underlying connection goes to the well-known mux destination, opens
// with a one-byte version and protocol (smux, yamux or h2mux), optionally pads its first frames, and then
// carries streams that each begin with their network and destination and answer with a status byte.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/decode.hpp"
#include "engine/base/net.hpp"
#include "engine/transport/loop_sessions.hpp"

namespace zv::engine {

struct MultiplexOptions {
  std::string protocol = "h2mux";
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
};

// Reads `multiplex`; none when absent or not enabled. Refuses unknown protocols and conflicting limits.
[[nodiscard]] std::optional<MultiplexOptions> read_multiplex_options(Object& o);

// The destination an outbound's protocol is asked for when it carries a multiplexed connection.
[[nodiscard]] Destination mux_destination();

class MuxSession;
class Logger;

class MuxClient {
 public:
  // Dials one underlying connection to the mux destination through the outbound's protocol.
  using Dial = std::function<task<Result<StreamPtr>>(const Metadata&)>;
  // `name` prefixes the errors logged for streams that fail before the server answered them.
  MuxClient(MultiplexOptions options, Dial dial, Logger& log, std::string name);
  ~MuxClient();
  MuxClient(const MuxClient&) = delete;
  MuxClient& operator=(const MuxClient&) = delete;

  // A stream to `to` over a pooled connection (opening one when the limits ask for it).
  task<Result<StreamPtr>> dial(const Metadata& metadata, const Destination& to);
  void close();

 private:
  // Connections are shared within an event loop, so a connection's streams never cross threads; the
  // limits apply per loop.
  std::shared_ptr<MuxSession> pick(const asio::any_io_executor& ex);
  MultiplexOptions o_;
  Dial dial_;
  Logger& log_;
  std::string name_;
  LoopSessions<MuxSession> sessions_;
};

}  // namespace zv::engine
