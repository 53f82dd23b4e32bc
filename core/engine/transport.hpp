// Transports the proxy outbounds can run over: WebSocket (with early data carried in a request header)
// and HTTP upgrade. Both speak HTTP/1.1 over whatever stream they are given, TLS included.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/decode.hpp"
#include "engine/net.hpp"

namespace zv::engine {

class Deadline;

struct TransportOptions {
  std::string type;  // ws, httpupgrade
  std::string host;  // Host header; the server name when empty
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  uint32_t max_early_data = 0;
  std::string early_data_header_name;
};

// Reads the `transport` member; types that exist but are not built here are refused with their name.
[[nodiscard]] std::optional<TransportOptions> read_transport_options(Object& o);

// Reads an HTTP response head; returns it without the blank line and leaves what followed in `rest`.
// Throws when the stream ends first or the head is too large.
task<std::string> read_response_head(Stream& s, std::string& rest);

// Opens the transport over `inner`. `host` is the Host header when the options name none.
task<Result<StreamPtr>> open_transport(StreamPtr inner, const TransportOptions& options, const std::string& host,
                                       Deadline& deadline);

}  // namespace zv::engine
