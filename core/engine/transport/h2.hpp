// HTTP/2 client sessions on nghttp2 over any stream (TLS with ALPN h2, or cleartext with prior knowledge).
// The `http` and `grpc` transports and h2mux run many request streams over one session. The
// request body and the response body form the two directions of a byte stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/net.hpp"

namespace zv::engine {

struct H2Request {
  std::string method;
  std::string scheme;  // "https" or "http"; left out for CONNECT
  std::string authority;
  std::string path;    // left out for CONNECT
  std::vector<std::pair<std::string, std::string>> headers;
};

// How the first read judges the response: plain HTTP wants 200, gRPC also wants its content type and a
// zero grpc-status in trailers.
enum class H2Check : uint8_t { http, grpc };

class H2Session;

// Starts a session over `io` on the current executor; its reader runs until the connection ends.
[[nodiscard]] std::shared_ptr<H2Session> start_h2_session(StreamPtr io, const asio::any_io_executor& ex);

// Opens a request stream. `owns_session` closes the whole session with the stream (one stream per
// connection). Must be called on the session's executor; so must every operation of the stream.
[[nodiscard]] StreamPtr open_h2_stream(const std::shared_ptr<H2Session>& session, const H2Request& request,
                                       H2Check check, bool owns_session);

// Whether the session can take another stream (any thread may ask).
[[nodiscard]] bool h2_usable(const H2Session& session);
// Whether the server's limit of concurrent streams is reached (ask on the session's executor).
[[nodiscard]] bool h2_at_capacity(const H2Session& session);
void close_h2_session(H2Session& session);
// Whether the session has no stream open (ask on its executor).
[[nodiscard]] bool h2_idle(const H2Session& session);
// Calls `f` on the session's executor each time its last open stream ends.
void h2_on_idle(H2Session& session, std::function<void()> f);

// gRPC "gun" framing over an HTTP/2 stream: each write is one message holding a Hunk (field 1, bytes).
[[nodiscard]] StreamPtr gun_stream(StreamPtr h2);

}  // namespace zv::engine
