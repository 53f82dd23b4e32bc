/*
 * Creates or reloads a self-signed certificate and key, builds TLS contexts from them, and sends
 * single HTTP requests, plain or over TLS, whose trust rests on a SHA-256 hash of the peer's
 * certificate. An Identity flows from load_or_create into server_context or client; both hand its
 * DER bytes to use_identity, where a damaged or mismatched pair first shows. A Client holds a
 * context only when TLS was asked for, and that pointer alone picks the plain or the TLS path. A
 * TLS request runs in a fixed order: connect, pinned handshake, exchange, reading the peer's
 * fingerprint, then shutdown.
 */
#include "tls.hpp"
#include "common/cloexec.hpp"

#include "lan-service/src/checksum.hpp"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <vector>

#include "common/files.hpp"

namespace lan_service::tls {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Takes the oldest queued error, usually the root cause, and empties the rest of the thread's
// queue, so that a later failure does not report leftovers of this one. Call it right after the
// failing OpenSSL call.
std::string openssl_text() {
  unsigned long code = ERR_get_error();
  std::string text = code ? ERR_error_string(code, nullptr) : "unknown OpenSSL error";
  ERR_clear_error();
  return text;
}

// Deleter that carries the OpenSSL free function as a template argument, so the unique_ptr stores
// no function pointer. It is not called for a null pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// d2i_X509 advances the pointer it is given, hence the local copy `p`. Malformed or empty input
// yields a null Cert, which the caller must test.
Cert parse_cert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Decodes in two steps: the PKCS#8 wrapper first, then the key inside it. Either step can fail,
// and both failures come out as a null Key with the reason left in OpenSSL's error queue for
// openssl_text.
Key parse_key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  P8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return nullptr;
  return Key(EVP_PKCS82PKEY(info.get()));
}

// Puts the identity's certificate and PKCS#8 key into `ctx`.
LanResult<void> use_identity(SSL_CTX* ctx, const Identity& id) {
  // The context takes its own references to the certificate and key, so both local owners may free
  // theirs on return. After an error the context may be half filled; the callers here drop it.
  Cert cert = parse_cert(id.cert_der);
  if (!cert) return LanError::config(openssl_text());
  Key key = parse_key(id.key_der);
  if (!key) return LanError::config(openssl_text());
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return LanError::config(openssl_text());
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return LanError::config(openssl_text());
  // load_or_create does not compare the two files, so a certificate paired with another identity's
  // key is turned into a Config error here at the latest, before any connection is made.
  if (SSL_CTX_check_private_key(ctx) != 1) return LanError::config(openssl_text());
  return {};
}

// The contexts are created with the version-flexible tls_server and tls_client methods, so the
// accepted range comes from these two bounds.
void tls12_and_13(asio::ssl::context& ctx) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_3_VERSION);
}

std::string hex_lower(const unsigned char* d, std::size_t n) {
  return checksum::hex_lower(std::string_view(reinterpret_cast<const char*>(d), n));
}

// Encodes the certificate back to DER and hashes that, which makes the result comparable with
// Identity::fingerprint. With `der` null, i2d_X509 allocates the buffer, which is freed here. A
// failed encoding gives an empty string, which cannot equal a 64-digit fingerprint.
std::string cert_fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string fp = fingerprint_of(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

}  // namespace

// The 32-byte digest becomes 64 hex digits. Peers compare this text, so a change of case or format
// would make known devices look like strangers.
std::string fingerprint_of(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return hex_lower(digest, sizeof digest);
}

LanResult<Identity> generate() {
  // A lambda rather than a ready value, because the OpenSSL text has to be fetched at the moment
  // of failure.
  auto failed = [] { return LanError::config(fmt::format("生成自签证书失败: {}", openssl_text())); };
  Key key(EVP_EC_gen("P-256"));
  if (!key) return failed();
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 means v3, the version that allows the extension added
  // below.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return failed();
  // A positive random serial of 16 bytes.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return failed();
  // Clears the top bit, for example 0xF3 becomes 0x73. DER integers are signed, so a set top bit
  // would cost an extra leading zero byte and make the serial 17 bytes long.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  // Freed before the result is tested so that the failure path does not leak it; BN_free accepts
  // null.
  BN_free(bn);
  if (!serial_ok) return failed();
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    return failed();
  // `name` belongs to the certificate and must not be freed. Entries added through it change the
  // subject in place, and the issuer is then set to the same name, as a self-signed certificate
  // needs.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("zorvantel self signed cert"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return failed();
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Issuer and subject are both this certificate, because it signs itself.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:zorvantel.local");
  if (!san) return failed();
  bool added = X509_add_ext(cert.get(), san, -1) == 1;
  // X509_add_ext stores a copy, so the original is released whether or not adding it worked.
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. X509_sign returns the signature's length, so success is any positive number,
  // not just 1.
  if (!added || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failed();

  Identity id;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return failed();
  id.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  P8 p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return failed();
  // Reset so that i2d allocates a new buffer; a non-null pointer would make it write into the
  // memory just freed.
  der = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return failed();
  id.key_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  // Wipes the buffer before freeing it, since it holds the unencrypted private key.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  id.fingerprint = fingerprint_of(id.cert_der);
  return id;
}

LanResult<Identity> load_or_create(const std::filesystem::path& dir) {
  constexpr std::uintmax_t kLimit = 64 * 1024;  // a DER certificate or key is a few hundred bytes
  auto cert_path = dir / kCertFile;
  auto key_path = dir / kKeyFile;
  auto cert = zv::read_file_limited(cert_path, kLimit);
  // The pair is reused only when both files can be read. If just one can, control falls through
  // and both are replaced, because a certificate is of no use without its own key. The device then
  // has a new fingerprint.
  if (cert) {
    auto key = zv::read_file_limited(key_path, kLimit);
    if (key) {
      struct stat st {};
      // The mask 077 picks the group and other bits: 0644 leaves 044 and is tightened, while 0600
      // and 0400 leave 0 and stay as they are. A failed chmod does not stop the load.
      if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(key_path.c_str(), 0600);
      Identity id{std::move(cert.value()), std::move(key.value()), {}};
      // Derived from the certificate at each load instead of being stored, so it cannot disagree
      // with the file.
      id.fingerprint = fingerprint_of(id.cert_der);
      return id;
    }
  }
  auto fresh = generate();
  if (!fresh) return fresh;
  // Failures to persist are ignored: the identity serves this run, a new one comes at the next start.
  (void)write_file_atomic(cert_path, fresh->cert_der, 0644);
  (void)write_file_atomic(key_path, fresh->key_der, 0600);
  return fresh;
}

LanResult<std::shared_ptr<asio::ssl::context>> server_context(const Identity& identity) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls12_and_13(*ctx);
  // An error here discards the whole context, so a caller never receives one without a usable
  // certificate and key.
  if (auto r = use_identity(ctx->native_handle(), identity); !r) return r.error();
  // A client certificate is demanded and any is accepted; the handshake still checks that the client
  // holds its key. No certificate authority names are sent.
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // Returning true overrides OpenSSL's own verdict, which would refuse self-signed client
  // certificates for want of a known issuer. Who the client is gets decided later, from its
  // fingerprint.
  ctx->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  static constexpr unsigned char kSid[] = "zorvantel-lan";
  // The length leaves out the string's terminating zero byte.
  SSL_CTX_set_session_id_context(ctx->native_handle(), kSid, sizeof kSid - 1);
  // No resumption: every connection presents (and is identified by) its certificate afresh.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
  // Switching off the cache covers sessions kept in this process; tickets leave the session state
  // with the client and need a switch of their own.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_TICKET);
  return ctx;
}

// The get0 call lends the certificate without adding a reference, so it must not be freed here.
// None is returned when the peer sent no certificate or the handshake has not got that far.
std::optional<std::string> peer_fingerprint(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return std::nullopt;
  return cert_fingerprint(cert);
}

// Without TLS the Client is returned with a null context, which makes its requests speak plain
// HTTP. `identity` is used only during this call, so the caller need not keep it alive afterwards.
LanResult<Client> client(bool use_tls, std::optional<std::string> expected, const Identity* identity) {
  Client c;
  if (!use_tls) return c;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls12_and_13(*ctx);
  if (identity) {
    if (auto r = use_identity(ctx->native_handle(), *identity); !r) return r.error();
  }
  // No certificate authority is loaded, so this mode alone would refuse a self-signed server. It
  // works together with the callback that pinned_handshake installs on each stream, which makes
  // the actual decision.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  c.ctx_ = std::move(ctx);
  c.expected_ = std::move(expected);
  return c;
}

namespace {

// Sends a complete request, then reads one complete answer. Stream is either the bare TCP stream
// or the TLS one. Transport errors come back as values through as_tuple instead of being thrown.
template <class Stream>
asio::awaitable<LanResult<HttpResponse>> exchange(Stream& stream, http::request<http::string_body>& req) {
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return LanError::http(fmt::format("error sending request: {}", wec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Must be set before reading: an answer over the limit then ends the read with an error instead
  // of filling memory.
  parser.body_limit(Client::kMaxResponse);
  if (req.method() == http::verb::head) parser.skip(true);  // a HEAD answer has no body
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return LanError::http(fmt::format("error reading response: {}", rec.message()));
  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  out.content_type = std::string(res[http::field::content_type]);
  out.body = std::move(res.body());
  co_return out;
}

// The body, piece by piece as chunks, then the last chunk.
template <class Stream>
asio::awaitable<LanResult<bool>> write_body(Stream* stream, http::request_serializer<http::buffer_body>* sr,
                                            http::request<http::buffer_body>* req, const Client::BodySource* source) {
  // One buffer serves all pieces, since each write is awaited before the source fills it again. A
  // 150,000-byte body from a source that fills the buffer goes out as 65,536, 65,536 and 18,928
  // bytes, then an empty final turn.
  std::vector<char> piece(64 * 1024);
  for (;;) {
    auto got = (*source)(piece.data(), piece.size());
    // The last chunk is not sent on this path, so the receiver cannot take the truncated body for
    // a whole one.
    if (!got) co_return got.error();
    if (got.value() == 0) {
      req->body().data = nullptr;
      req->body().size = 0;
      req->body().more = false;
    } else {
      req->body().data = piece.data();
      req->body().size = got.value();
      req->body().more = true;
    }
    auto [wec, wn] = co_await http::async_write(*stream, *sr, asio::as_tuple(asio::use_awaitable));
    // With `more` set, the serializer reports need_buffer once it has used up the piece. That is
    // the normal end of a turn, not a failure.
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return LanError::http(fmt::format("error sending request: {}", wec.message()));
    if (got.value() == 0) co_return true;
  }
}

// Reads into a buffer and parser owned by the caller, so a read cancelled by the race can be taken
// up again with what they already hold.
template <class Stream>
asio::awaitable<boost::system::error_code> read_into(Stream* stream, beast::flat_buffer* buf,
                                                     http::response_parser<http::string_body>* parser) {
  auto [ec, n] = co_await http::async_read(*stream, *buf, *parser, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Writes the head, then the body while watching for an answer: a receiver that answers before the body
// ended (a refused offset, a gone session) is heard at once instead of after the whole body was sent.
// The two run as a race on one stream (one read and one write outstanding), so the caller's executor
// must be a strand or single-threaded.
template <class Stream>
asio::awaitable<LanResult<HttpResponse>> exchange_streamed(Stream& stream, http::request<http::buffer_body>& req,
                                                           const Client::BodySource& source) {
  http::request_serializer<http::buffer_body> sr{req};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return LanError::http(fmt::format("error sending request: {}", hec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(Client::kMaxResponse);
  // Whichever side returns first wins, even with an error value, and the other is cancelled. `buf`
  // and `parser` live outside the race so that they survive it.
  auto raced = co_await (write_body(&stream, &sr, &req, &source) || read_into(&stream, &buf, &parser));
  if (raced.index() == 0) {
    auto& wrote = std::get<0>(raced);
    if (!wrote) co_return wrote.error();
    // The body went out first. The reader may still have completed the answer at the same moment,
    // and reading again would then wait for a second one; otherwise the read continues with the
    // same buffer and parser.
    if (!parser.is_done()) {
      auto ec = co_await read_into(&stream, &buf, &parser);
      if (ec) co_return LanError::http(fmt::format("error reading response: {}", ec.message()));
    }
  } else if (auto ec = std::get<1>(raced)) {
    co_return LanError::http(fmt::format("error reading response: {}", ec.message()));
  }
  // Reached with a complete answer from either branch. When the reader won without an error, the
  // rest of the body stays unsent.
  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  out.content_type = std::string(res[http::field::content_type]);
  out.body = std::move(res.body());
  co_return out;
}

// A v6 address contains colons itself, so brackets keep it apart from the port.
std::string host_value(const tcp::endpoint& peer) {
  return peer.address().is_v6() ? fmt::format("[{}]:{}", peer.address().to_string(), peer.port())
                                : fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// The client handshake, accepting the peer's certificate only when its fingerprint is the one expected
// (any certificate when none is expected); a mismatch is reported as such, not as a TLS failure.
asio::awaitable<LanResult<void>> pinned_handshake(beast::ssl_stream<beast::tcp_stream>& stream,
                                                  std::optional<std::string> expected) {
  // Shared because the callback is stored in the stream and outlives this coroutine's locals.
  auto mismatch = std::make_shared<bool>(false);
  stream.set_verify_callback([expected = std::move(expected), mismatch](bool, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    // Depth 0 is the peer's own certificate. Any others it sends along are let through, as only
    // the leaf is pinned.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    if (!expected) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert && cert_fingerprint(cert) == *expected) return true;
    *mismatch = true;
    return false;
  });
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    // OpenSSL reports a refusal by the callback as a general verification failure; the flag tells
    // it apart from other handshake errors.
    if (*mismatch) co_return LanError::http(fmt::format("error trying to connect: {}", kMismatchText));
    co_return LanError::http(fmt::format("error trying to connect: {}", hec.message()));
  }
  co_return LanResult<void>{};
}

}  // namespace

asio::awaitable<LanResult<HttpResponse>> Client::request_streamed(tcp::endpoint peer, http::verb method,
                                                                  std::string target, BodySource source,
                                                                  std::string content_type) const {
  auto ex = co_await asio::this_coro::executor;
  http::request<http::buffer_body> req{method, target, 11};
  req.set(http::field::host, host_value(peer));
  req.set(http::field::user_agent, "zorvantel-lan");
  req.set(http::field::content_type, content_type);
  // The source does not tell its length beforehand, so the end of the body is marked by the last
  // chunk instead of a Content-Length.
  req.chunked(true);
  beast::tcp_stream tcp_stream(ex);
  // Opened here, before connecting, so that async_connect uses this socket instead of opening one
  // itself.
  if (auto oec = zv::open_cloexec(tcp_stream.socket(), peer.protocol()); oec)
    co_return LanError::http(fmt::format("error trying to connect: {}", oec.message()));
  tcp_stream.expires_after(kConnectTimeout);
  auto [cec] = co_await tcp_stream.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return LanError::http(fmt::format("error trying to connect: {}", cec.message()));
  // Lifts the connect deadline, which would otherwise go on to cut off the handshake and the
  // upload. No other limit replaces it until shutdown.
  tcp_stream.expires_never();
  if (!ctx_) co_return co_await exchange_streamed(tcp_stream, req, source);

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ctx_);
  if (auto shaken = co_await pinned_handshake(stream, expected_); !shaken) co_return shaken.error();
  auto result = co_await exchange_streamed(stream, req, source);
  if (result) result->peer_fingerprint = peer_fingerprint(stream.native_handle());
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  // The shutdown's outcome is dropped on purpose: the result is already decided, and a peer that
  // closes without a close_notify must not turn it into an error.
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  co_return result;
}

asio::awaitable<LanResult<HttpResponse>> Client::request(tcp::endpoint peer, http::verb method, std::string target,
                                                         std::string body, std::string content_type,
                                                         std::chrono::milliseconds timeout) const {
  auto ex = co_await asio::this_coro::executor;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host_value(peer));
  req.set(http::field::user_agent, "zorvantel-lan");
  // A POST with an empty body still gets a content type and, from prepare_payload, a
  // Content-Length of 0. A GET without a body gets neither.
  if (!body.empty() || method == http::verb::post) {
    req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    req.prepare_payload();
  }
  beast::tcp_stream tcp_stream(ex);
  if (auto oec = zv::open_cloexec(tcp_stream.socket(), peer.protocol()); oec)
    co_return LanError::http(fmt::format("error trying to connect: {}", oec.message()));
  tcp_stream.expires_after(kConnectTimeout);
  auto [cec] = co_await tcp_stream.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return LanError::http(fmt::format("error trying to connect: {}", cec.message()));
  // Set once, so handshake, sending and reading share a single deadline. With a timeout of 5,000
  // ms, a connect that took 2 s means up to 7 s until the answer is in.
  if (timeout.count() > 0)
    tcp_stream.expires_after(timeout);
  else
    tcp_stream.expires_never();
  if (!ctx_) co_return co_await exchange(tcp_stream, req);

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ctx_);
  if (auto shaken = co_await pinned_handshake(stream, expected_); !shaken) co_return shaken.error();
  auto result = co_await exchange(stream, req);
  // Read before the shutdown and only for a successful exchange; plain HTTP leaves the field
  // empty.
  if (result) result->peer_fingerprint = peer_fingerprint(stream.native_handle());
  // Close politely but never wait long for the peer's close_notify.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  co_return result;
}

LanResult<HttpResponse> Client::request_sync(tcp::endpoint peer, http::verb method, std::string target,
                                             std::string body, std::string content_type,
                                             std::chrono::milliseconds timeout) const {
  // The loop belongs to this call and runs on the calling thread, which blocks until the request
  // ends. That single thread also makes capturing the parameters by reference work, since they
  // outlive io.run().
  asio::io_context io;
  std::optional<LanResult<HttpResponse>> out;
  auto run = [&]() -> asio::awaitable<void> {
    out.emplace(co_await request(peer, method, std::move(target), std::move(body), std::move(content_type), timeout));
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  // `out` stays empty when the coroutine ended by an exception, which `detached` discards.
  if (!out) return LanError::http("request aborted");
  return std::move(*out);
}

}  // namespace lan_service::tls
