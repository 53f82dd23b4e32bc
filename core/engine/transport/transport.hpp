// Transports the proxy outbounds can run over: WebSocket (with early data carried in a request header)
// and HTTP upgrade, both HTTP/1.1; HTTP/2 (`http`) and gRPC (`grpc`), one request stream per connection,
// sessions shared by many connections through the outbound's pool (H2Pool).
// All of them run over whatever stream they are given, TLS included. `quic` is the exception: it replaces
// the TCP connection and TLS with one QUIC stream per connection (the outbound layer opens it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/config/decode.hpp"
#include "engine/base/net.hpp"

namespace zv::engine {

class Deadline;

struct TlsOptions;

struct TransportOptions {
  std::string type;  // ws, httpupgrade, http, grpc, quic
  std::string host;  // Host header; the server name when empty
  std::vector<std::string> hosts;  // http: one is picked per connection
  std::string service_name;        // grpc
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  uint32_t max_early_data = 0;
  std::string early_data_header_name;
  // quic: the outbound's `tls` member (none when absent), which QUIC's own TLS takes its options from.
  std::shared_ptr<const TlsOptions> quic_tls;
};

// Reads the `transport` member; types that exist but are not built here are refused with their name.
// `tls` is the outbound's `tls` member, read before.
[[nodiscard]] std::optional<TransportOptions> read_transport_options(Object& o, const std::optional<TlsOptions>& tls);

// Reads an HTTP response head; returns it without the blank line and leaves what followed in `rest`.
// Throws when the stream ends first or the head is too large.
task<std::string> read_response_head(Stream& s, std::string& rest);

// Opens a WebSocket or HTTP upgrade transport over `inner`. `host` is the Host header when the options
// name none. HTTP/2 transports share their connections and open through H2Pool instead.
task<Result<StreamPtr>> open_transport(StreamPtr inner, const TransportOptions& options, const std::string& host,
                                       Deadline& deadline);

// Whether the transport runs over HTTP/2 (`http` and `grpc`), whose sessions carry many connections.
[[nodiscard]] bool is_h2_transport(const TransportOptions& options);

// Why a TLS layer under an HTTP/2 transport cannot carry it (the server chose another protocol than h2);
// none when it can.
[[nodiscard]] std::optional<std::string> h2_alpn_refusal(Stream& inner, const TransportOptions& options, bool over_tls);

class H2Session;

// One connection's request stream of an HTTP/2 transport on `session` (on its executor), with the
// transport's method, authority (for `http` one of its hosts, picked per connection), path and headers.
// `owns_session` closes the session with the stream.
[[nodiscard]] StreamPtr open_transport_stream(const std::shared_ptr<H2Session>& session, const TransportOptions& options,
                                              const std::string& host, bool over_tls, bool owns_session);

// HTTP/2 transports need ALPN "h2" from the TLS layer, and WebSocket or HTTP upgrade under a browser hello
// needs "http/1.1"; adds it when the options name no protocols.
void apply_transport_alpn(TlsOptions& tls, const std::optional<TransportOptions>& transport);

}  // namespace zv::engine
