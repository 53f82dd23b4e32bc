// One HTTP exchange through libcurl, for the client's own downloads (subscriptions, providers, custom
// rule sets) and its calls to the core's controller. Redirects are never followed here: callers that
// follow them decide hop by hop, because which hop is allowed depends on the first URL, not on curl.
// No proxy from the environment or the desktop is ever used unless the caller names one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace http_fetch {

// Certificates trusted for HTTPS: the system's store unless a bundle file is named (tests bring their
// own authority this way).
struct Trust {
  std::optional<std::filesystem::path> ca_file;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{15000};  // the whole exchange
  std::optional<std::string> proxy;          // an HTTP proxy for this request only
  bool follow_redirects = false;
  long max_redirects = 0;
  std::size_t body_limit = 0;  // bytes kept; the transfer stops at limit + 1 and marks the body over
  Trust trust;
  // Called on the requesting thread for each piece of the final response's body as it is kept, with the
  // length that response announced, when it did.
  std::function<void(std::uint64_t piece, std::optional<std::uint64_t> announced)> on_body;
};

struct Response {
  long status = 0;
  Headers headers;  // of the last response, names lower-cased, in the order received
  std::string body;
  bool body_over_limit = false;
  std::optional<std::string> location;  // the absolute redirect target curl resolved, if any
  std::optional<std::string> read_error;  // the transfer failed after the response head had arrived
};

// The error (before any response head arrived) is curl's description of the failure.
[[nodiscard]] zv::Result<Response> perform(const Request& request);

// `text` without any occurrence of the given URLs, so that a token in a URL never reaches a message.
[[nodiscard]] std::string without_urls(std::string text, const std::vector<std::string>& urls);

}  // namespace http_fetch
