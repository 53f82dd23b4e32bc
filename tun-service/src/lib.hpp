// The client's half of the sealed protocol: one TCP connection to 127.0.0.1:47653 per request, one
// sealed request out, one sealed reply in, checked to answer this very request.
#pragma once

#include <chrono>

#include "common/result.hpp"
#include "tun-service/src/protocol.hpp"

namespace service_client {

inline constexpr std::uint16_t kServicePort = 47653;

// Limits of one exchange: establishing the connection, each single read, each single write.
struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
};
inline constexpr Timeouts kLongTimeouts{std::chrono::seconds(2), std::chrono::seconds(12), std::chrono::seconds(3)};
inline constexpr Timeouts kShortTimeouts{std::chrono::seconds(1), std::chrono::seconds(4), std::chrono::seconds(2)};

// One request and its reply. A reply that reports an error is still a successful exchange. Fails with
// "native.tunServiceNotRunning" when nothing answers the connect, "native.tunServiceMismatch" for a
// reply to another request or of another protocol, the frame errors of the protocol, or the system's
// text of a failed socket operation.
[[nodiscard]] zv::Result<protocol::Response> exchange(const protocol::Credentials& credentials,
                                                      protocol::Action action, const Timeouts& timeouts,
                                                      std::uint16_t port = kServicePort);
// exchange with the long timeouts; a reply's error becomes the failure.
[[nodiscard]] zv::Result<protocol::Response> call(const protocol::Credentials& credentials, protocol::Action action,
                                                  std::uint16_t port = kServicePort);
// A fresh key from the system's random source.
[[nodiscard]] zv::Result<protocol::Credentials> generate();

}  // namespace service_client
