// Whether some other program already routes the desktop's traffic: a desktop-wide proxy that is not
// ours, or a TUN interface with an address. A connect stops before it changes anything when one is
// found. The check only reads; a tool that is missing or fails counts as "nothing found", so it can never
// block a connect by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lifecycle/unix_proxy.hpp"

namespace proxy_conflict {

// At most four findings, sorted and without repeats, joined by "; "; none when nothing was found.
[[nodiscard]] std::optional<std::string> detail(std::uint16_t port);

// The desktop's HTTP proxy when it is on and not 127.0.0.1:port.
[[nodiscard]] std::vector<std::string> system_proxy(std::uint16_t port);

// "TUN <name> <address>" for each IPv4 address of an interface named tun* or utun*.
[[nodiscard]] std::vector<std::string> tun_interfaces();
// The same, from the text `ip -4 -o addr show` printed (one line per address, or the multi-line form).
[[nodiscard]] std::vector<std::string> parse_tun_interfaces(std::string_view text);

// A tool's standard output (invalid UTF-8 replaced), or none when it cannot start, fails, or overruns
// its time limit. Runs with LC_ALL=C like every desktop tool.
[[nodiscard]] std::optional<std::string> command_output(const unix_proxy::Command& argv);

}  // namespace proxy_conflict
