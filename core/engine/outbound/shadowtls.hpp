// The record layers of shadowtls version 3, reachable without the outbound around them so that the fuzz
// target can put a server made of its bytes under them. The outbound itself registers through proxy.cpp.
#pragma once

#include <string>

#include "engine/base/net.hpp"

namespace zv::engine {

// Under our TLS client during the handshake: notes the server random from the ServerHello and gives back
// the site's encrypted records that the server signed, unmasked. `proven` tells whether every encrypted
// record came signed; `server_random` is empty until a ServerHello passed.
class ShadowTlsV3Handshake {
 public:
  virtual ~ShadowTlsV3Handshake() = default;
  [[nodiscard]] virtual bool proven() const = 0;
  [[nodiscard]] virtual const std::string& server_random() const = 0;
};

// Wraps `inner`; the returned stream is also a ShadowTlsV3Handshake (`*handshake` points at it).
StreamPtr shadowtls_v3_handshake_reader(StreamPtr inner, std::string password, ShadowTlsV3Handshake** handshake);

// The data after the handshake: records carrying a chained 4-byte HMAC each way.
StreamPtr shadowtls_v3_data_stream(StreamPtr inner, const std::string& password, const std::string& server_random);

}  // namespace zv::engine
