// Plain HTTP/1.1 exchanges with the running core's controller on 127.0.0.1, as coroutines of the async
// run time: no proxy, no redirects, one deadline for the whole exchange and a cap on the body. The
// failure says how far the exchange got, because each caller names those stages with its own keys.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/diagnostics/tray_speed.hpp"

namespace controller_http {

struct Reply {
  unsigned status = 0;
  std::string body;  // empty unless the body was asked for
};

enum class Failure {
  Send,      // nothing listens, the request could not be written, or no answer head in time
  Read,      // the body broke off, was malformed or did not end in time
  TooLarge,  // the body is longer than the limit
};

struct Outcome {
  std::optional<Reply> reply;
  Failure failure = Failure::Send;
};

struct Call {
  std::string method = "GET";
  std::string path;  // begins with "/"
  std::optional<std::string> json_body;
  std::chrono::milliseconds deadline{3000};  // connecting, sending and reading, together
  bool read_body = true;                     // a body is only read when the status is below 400
  std::size_t body_limit = 8u << 20;         // exactly this many bytes are accepted
};

// One exchange with the bearer header of `endpoint`; the connection is closed afterwards.
[[nodiscard]] boost::asio::awaitable<Outcome> exchange(tray_speed::Endpoint endpoint, Call call);

// One path segment with every byte outside the unreserved set percent-encoded ("a/b c" -> "a%2Fb%20c").
[[nodiscard]] std::string encode_segment(std::string_view text);

}  // namespace controller_http
