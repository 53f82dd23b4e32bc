// The running core's controller endpoint: a loopback port and a bearer secret made fresh for every core
// start, written into the engine configuration so that only this client can talk to that core.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/lifecycle/http_fetch.hpp"
#include "src/state/core.hpp"

namespace tray_speed {

// A free loopback port (bound on port 0, read, released) and 32 random bytes as 64 lowercase hex
// digits. Errors: "native.trafficPortUnreadable", "native.trafficEndpointUnavailable",
// "native.trafficSecretFailed".
[[nodiscard]] zv::Result<Endpoint> new_endpoint();

// route.find_process = true (route made an object first) and experimental = exactly the controller.
void configure(const Endpoint& endpoint, zv::json& config);

// Two readings belong to the same core start when port and secret are equal.
[[nodiscard]] inline bool operator==(const Endpoint& a, const Endpoint& b) {
  return a.port == b.port && a.secret == b.secret;
}

// A request to the controller: `method` on http://127.0.0.1:<port><path> with the bearer header, no
// proxy and no redirects; the caller sets the time limit and body and sends it.
[[nodiscard]] http_fetch::Request request(const Endpoint& endpoint, std::string method, std::string_view path);

}  // namespace tray_speed
