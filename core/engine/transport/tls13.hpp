// A small TLS 1.3 client of our own, for the protocols that must shape the ClientHello themselves, which
// OpenSSL does not allow (it draws the legacy session id itself and hashes the hello before anyone may
// change it): shadowtls version 3 signs the session id with an HMAC of the whole hello, REALITY seals a
// short id into it under a key shared with the server's X25519 key, and `tls.utls` sends a browser's
// hello byte for byte. X25519 and P-256 key shares, the three TLS 1.3 cipher suites, compressed
// certificates (zlib, brotli), certificate, pin and signature checks against the system's roots (or,
// for REALITY, the server's proof of the shared key), and the record layer for the data that follows.
// A server that answers with TLS 1.2 is refused by name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/net.hpp"
#include "engine/transport/fingerprint.hpp"

struct x509_store_st;

namespace zv::engine {

class Deadline;

// The system's trusted roots, parsed once per process and shared (not to be freed).
[[nodiscard]] ::x509_store_st* tls_system_roots();

struct RealityOptions {
  std::string public_key;  // the server's X25519 key, 32 bytes
  std::string short_id;    // up to 8 bytes, zero-padded
};

struct Tls13Options {
  std::string server_name;
  std::vector<std::string> alpn;  // empty: the browser's own list when shaped like one, else none
  bool verify = true;             // chain to the system's roots and the name
  std::vector<std::string> pins;  // SHA-256 of the SubjectPublicKeyInfo; the leaf must match one
  std::optional<RealityOptions> reality;
  std::optional<BrowserFingerprint> fingerprint;  // the browser whose hello we send; none: a plain one
};

// Rewrites the 32-byte session id of the ClientHello: `hello` is the whole handshake message (without
// the record header) and `session_id` the offset of the id in it.
using SealSessionId = std::function<void(std::string& hello, size_t session_id)>;

struct Tls13Handshake {
  StreamPtr stream;           // the stream the handshake ran over, positioned after the server's last record
  std::string server_random;  // 32 bytes
  std::string alpn;           // the protocol the server chose, if any
  StreamPtr tls;              // with `records`: the TLS stream over `stream` (then `stream` is empty)
};

// Runs the handshake over `s`, reading exactly the server's records, and sends our Finished. Fails with
// a text naming what went wrong (not TLS 1.3, a certificate or signature that does not verify, a broken
// record).
// With `records`, the data that follows runs in TLS records too (`tls`); otherwise it is the caller's.
task<Result<Tls13Handshake>> tls13_handshake(StreamPtr s, const Tls13Options& options, const SealSessionId& seal,
                                             Deadline& deadline, bool records = false);

// For vless vision over our TLS: reads return from now on what follows the last record, straight from
// the stream under it. False when `s` is not our TLS stream.
bool tls13_switch_to_raw_reads(Stream& s);

// Continues a TLS 1.3 connection whose handshake ran elsewhere (in OpenSSL) with our record layer: the
// application traffic secrets of `suite` (0x1301, 0x1302 or 0x1303), both directions at their first
// record, and `initial`, bytes already read from `inner` after the handshake's last record. Null, with
// `inner` untouched, for a suite or secrets that do not fit.
[[nodiscard]] StreamPtr tls13_stream(StreamPtr& inner, uint16_t suite, std::string_view client_secret,
                                     std::string_view server_secret, std::string alpn, std::string_view initial);

// Leaves our TLS stream after the handshake: the stream under it, yielding first what was read past the
// last record. `s` itself when it is not our TLS stream.
[[nodiscard]] StreamPtr tls13_leave(StreamPtr s);

// The protocol the server chose by ALPN; empty when none or `s` is not our TLS stream.
[[nodiscard]] std::string tls13_negotiated_alpn(Stream& s);

}  // namespace zv::engine
