// The device's long-lived identity on the local network and the trust rules of both directions.
// The identity is one self-signed ECDSA P-256 certificate with its PKCS#8 key, kept as
// two DER files in the LAN data directory; its fingerprint (lower-case hex SHA-256 of the DER) is the
// device's name everywhere in the protocol. Trust is by fingerprint, not by certificate authority:
// the receiver demands a client certificate and accepts any, handing its fingerprint to the handlers
// as proven identity; the peer client accepts a server only when its certificate hashes to the
// fingerprint expected for that device (or any, for the two look-ups that learn a fingerprint). In
// both directions the handshake still proves possession of the certificate's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include "lan-service/src/lib.hpp"

typedef struct ssl_st SSL;

namespace lan_service::tls {

struct Identity {
  std::string cert_der;     // X.509 certificate, DER
  std::string key_der;      // private key, PKCS#8 DER
  std::string fingerprint;  // 64 lower-case hex digits: SHA-256 of cert_der
};

inline constexpr std::string_view kCertFile = "device-cert.der";
inline constexpr std::string_view kKeyFile = "device-key.der";
inline constexpr std::string_view kMismatchText = "对端证书指纹不匹配";

// Lower-case hexadecimal SHA-256 of `der`, 64 characters.
[[nodiscard]] std::string fingerprint_of(std::string_view der);

// A fresh identity: P-256 key, ecdsa-with-SHA256 self-signature, SAN DNS "zorvantel.local", valid
// from 1975-01-01 to 4096-01-01 UTC, not a CA, no key usages. Failure: Config
// "生成自签证书失败: <OpenSSL's text>".
[[nodiscard]] LanResult<Identity> generate();

// Reads device-cert.der and device-key.der from `dir`; when either cannot be read, generates a new
// identity and writes the certificate (mode 0644) and the key (mode 0600, also over an existing file),
// ignoring write failures. Files that exist are taken as they are (a damaged pair is only noticed when
// a TLS configuration is built). A key file that group or others can read is tightened to 0600.
[[nodiscard]] LanResult<Identity> load_or_create(const std::filesystem::path& dir);

// The receiver's TLS configuration: TLS 1.2 and 1.3, the identity's certificate alone as chain with
// its key, a client certificate demanded and any accepted, no ALPN. Config with OpenSSL's text when
// the certificate or key is refused.
[[nodiscard]] LanResult<std::shared_ptr<boost::asio::ssl::context>> server_context(const Identity& identity);

// The fingerprint of the first certificate the peer presented on `ssl`, or none.
[[nodiscard]] std::optional<std::string> peer_fingerprint(SSL* ssl);

struct HttpResponse {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  // Over TLS: the fingerprint of the certificate the server presented on this connection.
  std::optional<std::string> peer_fingerprint;
};

// The peer client of `lan_service::tls::client`: no proxy, redirects never followed (a 3xx reaches
// the caller unchanged), a connect time-out of 3 s and no overall time-out unless the caller gives
// one. Each request opens its own connection.
class Client {
 public:
  // The body of an answer larger than this is refused (callers read small JSON records).
  static constexpr std::size_t kMaxResponse = 8 * 1024 * 1024;
  static constexpr std::chrono::seconds kConnectTimeout{3};

  // Sends one request to `peer` ("https" when the client was made with TLS) and reads the answer.
  // `timeout` bounds the whole exchange after connecting; zero means none. Errors: Http with the
  // transport's text; a pinned fingerprint that does not match gives Http ending in
  // "对端证书指纹不匹配".
  [[nodiscard]] boost::asio::awaitable<LanResult<HttpResponse>> request(
      boost::asio::ip::tcp::endpoint peer, boost::beast::http::verb method, std::string target,
      std::string body = {}, std::string content_type = "application/json",
      std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) const;

  // The same on a private event loop, for callers on the blocking pool (and tests).
  [[nodiscard]] LanResult<HttpResponse> request_sync(
      boost::asio::ip::tcp::endpoint peer, boost::beast::http::verb method, std::string target,
      std::string body = {}, std::string content_type = "application/json",
      std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) const;

  // Produces the next piece of a streamed body into (buffer, capacity): the number of bytes written,
  // 0 at the end, or the error that ends the request.
  using BodySource = std::function<LanResult<std::size_t>(char*, std::size_t)>;

  // Sends one request whose body is read from `source` while it is sent, with chunked transfer
  // encoding (the length is not announced), so a body of any size never sits in memory whole. The
  // answer is read as by `request`; an answer that comes before the body ended stops the sending.
  // Errors of the source end the request with that error. Run it on a strand (or a single thread).
  [[nodiscard]] boost::asio::awaitable<LanResult<HttpResponse>> request_streamed(
      boost::asio::ip::tcp::endpoint peer, boost::beast::http::verb method, std::string target, BodySource source,
      std::string content_type = "application/octet-stream") const;

  [[nodiscard]] bool uses_tls() const { return ctx_ != nullptr; }

 private:
  friend LanResult<Client> client(bool, std::optional<std::string>, const Identity*);
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::optional<std::string> expected_;
};

// Builds a peer client. With `use_tls` the server's certificate must hash to `expected` (any is
// accepted when none is expected) and `identity`, when given, is presented as the client certificate;
// without it `expected` and `identity` are ignored and "http" is spoken. Config with OpenSSL's text
// when the identity is refused.
[[nodiscard]] LanResult<Client> client(bool use_tls, std::optional<std::string> expected, const Identity* identity);

}  // namespace lan_service::tls
