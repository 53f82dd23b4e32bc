// The running core's controller endpoint: a loopback port and a bearer secret made fresh for every core
// start, written into the engine configuration so that only this client can talk to that core.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/core.hpp"

namespace tray_speed {

// A free loopback port (bound on port 0, read, released) and 32 random bytes as 64 lowercase hex
// digits. Errors: "native.trafficPortUnreadable", "native.trafficEndpointUnavailable",
// "native.trafficSecretFailed".
[[nodiscard]] zv::Result<Endpoint> new_endpoint();

// route.find_process = true (route made an object first) and experimental = exactly the controller.
void configure(const Endpoint& endpoint, zv::json& config);

}  // namespace tray_speed
