// The TLS client layer the proxy outbounds put under their protocols: OpenSSL over any stream (so it
// works through detours and under WebSocket), with server name, ALPN, version bounds, the system's
// roots, and public-key pinning. With `utls` (a browser's ClientHello) or REALITY the handshake runs on
// our own TLS 1.3 client instead, with the same name, protocols and trust.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/decode.hpp"
#include "engine/base/net.hpp"

struct ssl_ctx_st;

namespace zv::engine {

class Deadline;

struct TlsOptions {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string min_version;
  std::string max_version;
  std::vector<std::string> certificate_public_key_sha256;  // base64 of SHA-256 over the SubjectPublicKeyInfo
  bool utls = false;
  std::string utls_fingerprint;
  bool reality = false;
  std::string reality_public_key;  // base64url, as the converter writes it
  std::string reality_short_id;    // hex, up to 16 digits
};

struct Tls13Options;

// Reads the `tls` member of an outbound; none when absent.
[[nodiscard]] std::optional<TlsOptions> read_tls_options(Object& o);

// For protocols whose server stops wrapping its bytes in TLS mid-stream (vless vision): reads of the TLS
// stream `s` return from now on what follows the last record read, straight from the stream under it;
// writes stay in TLS. False when `s` is not a TLS stream.
bool switch_to_raw_reads(Stream& s);

// Leaves TLS after the handshake (for protocols that only borrow a handshake, such as shadowtls): the
// stream under `s`, yielding first what arrived after the last record read. `s` itself when it is not a
// TLS stream.
[[nodiscard]] StreamPtr leave_tls(StreamPtr s);

// The protocol the server chose by ALPN; empty when it chose none or `s` is not a TLS stream.
[[nodiscard]] std::string negotiated_alpn(Stream& s);

class TlsConnector {
 public:
  // Checks the options and prepares the context; `fallback_name` is the server address, used for SNI and
  // verification when no server name is configured.
  static Result<std::shared_ptr<TlsConnector>> create(const TlsOptions& options, const std::string& fallback_name);
  ~TlsConnector();
  TlsConnector(const TlsConnector&) = delete;
  TlsConnector& operator=(const TlsConnector&) = delete;

  // Runs the handshake over `inner`; the deadline closes it when the peer stalls.
  task<Result<StreamPtr>> handshake(StreamPtr inner, Deadline& deadline) const;
  // The name sent as SNI and verified.
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  TlsConnector() = default;
  std::shared_ptr<::ssl_ctx_st> ctx_;
  std::string name_;
  std::string alpn_wire_;
  std::vector<std::string> pins_;
  bool insecure_ = false;
  std::shared_ptr<const Tls13Options> own_;  // `utls` and REALITY run on our own TLS 1.3 client
};

}  // namespace zv::engine
