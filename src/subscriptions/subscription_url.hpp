// Which addresses the client may fetch subscriptions and providers from. A subscription carries the
// user's token, so it goes over HTTPS; plain HTTP is accepted only to this machine by name
// (localhost, 127.0.0.1), where a user runs a local converter. Providers named inside a subscription
// may use plain HTTP.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace subscription_url {

inline constexpr std::size_t kMaxLength = 8192;

// An absolute URL as the client fetches it.
struct Parsed {
  std::string text;    // the normalised form handed to the HTTP client
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  std::string port;    // the effective port ("443" when none is written for https)
  bool has_userinfo = false;
  bool has_fragment = false;

  [[nodiscard]] bool same_origin(const Parsed& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Refuses texts over 8,192 bytes and any C0/C1 control character or DEL; then the URL must parse as
// absolute. Every refusal is "native.subscriptionUrlInvalid".
[[nodiscard]] zv::Result<Parsed> parse(std::string_view text);
// Subscriptions: https, or http to localhost/127.0.0.1; else "native.subscriptionUrlNeedsHttps".
[[nodiscard]] zv::Result<Parsed> validate(std::string_view text);
// Providers: http or https; else "native.subscriptionUrlInvalid".
[[nodiscard]] zv::Result<Parsed> validate_provider(std::string_view text);
[[nodiscard]] bool local_http(const Parsed& url);
// A redirect from `from` to `to` stays within the subscription policy.
[[nodiscard]] bool redirect_allowed(const Parsed& from, const Parsed& to);

}  // namespace subscription_url
