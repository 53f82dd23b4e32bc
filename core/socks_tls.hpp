// The `socks-tls` outbound: SOCKS5 spoken inside a TLS connection to the proxy server, for subscriptions
// whose SOCKS proxies are only reachable through TLS. Layers, bottom up: the engine's dialer, TLS, the
// SOCKS5 client, and optionally UDP over TCP on top, which is the only way it carries UDP.
#pragma once

#include "engine/config/registry.hpp"

namespace vesmark {

void register_socks_tls(zv::engine::Registries& registries);

}  // namespace vesmark
