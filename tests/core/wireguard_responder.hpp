// The responder's half of the WireGuard handshake, written from the protocol's description: checks an
// initiation and builds the response with the keys both sides then share. The WireGuard tests and the
// WireGuard bench answer the engine's initiations with it.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "engine/outbound/wireguard.hpp"

namespace zv::engine::wireguard_responder {

using wireguard::Key;

struct Session {
  std::string response;       // the handshake response message to send back
  Key send_key{}, receive_key{};
  uint32_t remote_index = 0;  // the initiator's index, in the byte order of the wire
};

// Answers the initiation `b` (its MACs already checked) as the responder with the key pair
// (`private_key`, `public_key`) that expects `client_public` and the pre-shared key `psk`; nothing when
// the initiation does not open. `local_index` is written as the responder's index.
inline std::optional<Session> answer(std::span<const uint8_t> b, const Key& private_key, const Key& public_key,
                                     const Key& client_public, const Key& psk, uint32_t local_index) {
  using namespace wireguard;
  auto bytes = [](std::string_view s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  Key c = hash({bytes(kConstruction)});
  Key h = hash({c, bytes(kIdentifier)});
  h = hash({h, public_key});
  Key e_i{};
  std::memcpy(e_i.data(), b.data() + 8, 32);
  c = kdf(c, e_i, 1)[0];
  h = hash({h, e_i});
  auto shared = dh(private_key, e_i);
  if (!shared) return std::nullopt;
  auto k1 = kdf(c, *shared, 2);
  c = k1[0];
  auto s_i = open(k1[1], 0, b.subspan(40, 48), h);
  if (!s_i || s_i->size() != 32 || std::memcmp(s_i->data(), client_public.data(), 32) != 0) return std::nullopt;
  h = hash({h, b.subspan(40, 48)});
  auto static_shared = dh(private_key, client_public);
  if (!static_shared) return std::nullopt;
  auto k2 = kdf(c, *static_shared, 2);
  c = k2[0];
  if (!open(k2[1], 0, b.subspan(88, 28), h)) return std::nullopt;
  h = hash({h, b.subspan(88, 28)});

  Key e_r_priv = random_private_key();
  Key e_r = wireguard::public_key(e_r_priv);
  c = kdf(c, e_r, 1)[0];
  h = hash({h, e_r});
  c = kdf(c, *dh(e_r_priv, e_i), 1)[0];
  c = kdf(c, *dh(e_r_priv, client_public), 1)[0];
  auto k3 = kdf(c, psk, 3);
  c = k3[0];
  h = hash({h, k3[1]});
  std::string empty = seal(k3[2], 0, {}, h);
  Session s;
  s.response.assign(kResponseSize, '\0');
  std::string& reply = s.response;
  reply[0] = 2;
  std::memcpy(reply.data() + 4, &local_index, 4);  // little-endian machine
  std::memcpy(reply.data() + 8, b.data() + 4, 4);
  std::memcpy(reply.data() + 12, e_r.data(), 32);
  std::memcpy(reply.data() + 44, empty.data(), 16);
  auto m1 = mac(hash({bytes(kLabelMac1), client_public}), bytes(reply).first(60));
  std::memcpy(reply.data() + 60, m1.data(), 16);
  auto keys = kdf(c, {}, 2);
  s.receive_key = keys[0];
  s.send_key = keys[1];
  std::memcpy(&s.remote_index, b.data() + 4, 4);
  return s;
}

}  // namespace zv::engine::wireguard_responder
