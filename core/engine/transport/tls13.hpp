// A small TLS 1.3 client of our own, for the protocols that must shape the ClientHello themselves, which
// OpenSSL does not allow (it draws the legacy session id itself and hashes the hello before anyone may
// change it): shadowtls version 3 signs the session id with an HMAC of the whole hello. It runs the
// handshake only (X25519, the three TLS 1.3 cipher suites, certificate and signature checks against the
// system's roots); what follows the handshake is the caller's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/base/net.hpp"

namespace zv::engine {

class Deadline;

struct Tls13Options {
  std::string server_name;
  std::vector<std::string> alpn;
  bool verify = true;  // chain to the system's roots, the name, and the server's signature
};

// Rewrites the 32-byte session id of the ClientHello: `hello` is the whole handshake message (without
// the record header) and `session_id` the offset of the id in it.
using SealSessionId = std::function<void(std::string& hello, size_t session_id)>;

struct Tls13Handshake {
  StreamPtr stream;           // the stream the handshake ran over, positioned after the server's last record
  std::string server_random;  // 32 bytes
};

// Runs the handshake over `s`, reading exactly the server's records, and sends our Finished. Fails with
// a text naming what went wrong (not TLS 1.3, a certificate or signature that does not verify, a broken
// record).
task<Result<Tls13Handshake>> tls13_handshake(StreamPtr s, const Tls13Options& options, const SealSessionId& seal,
                                             Deadline& deadline);

}  // namespace zv::engine
