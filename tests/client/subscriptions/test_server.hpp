// A loopback HTTP/HTTPS server for the download tests, and a certificate authority made in the test:
// the CA certificate goes to a file the client trusts, the server certificate names localhost,
// 127.0.0.1 and the names a test adds. Routes answer by request path; every request is recorded.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace subs_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Turns a failed setup call into an exception, so a test stops there instead of going on with a
// half-made certificate or server.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// A CA certificate and one server certificate it signed, made fresh for each test; the server
// certificate names localhost, 127.0.0.1 and any further host names the test gives.
class TestCa {
 public:
  // The CA comes first, because the server certificate takes its issuer name from the CA
  // certificate and is signed with the CA key.
  explicit TestCa(const std::filesystem::path& dir, const std::vector<std::string>& names = {}) {
    std::string alt = "DNS:localhost,IP:127.0.0.1";
    for (const auto& name : names) alt += ",DNS:" + name;
    ca_key_.reset(EVP_EC_gen("P-256"));
    check(ca_key_ != nullptr, "CA key");
    // No issuer means self-signed: the certificate takes its own name as issuer and is signed with
    // its own key.
    ca_ = make_cert(ca_key_.get(), "Zorvantel Test CA", nullptr, ca_key_.get(),
                    {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    server_key_.reset(EVP_EC_gen("P-256"));
    check(server_key_ != nullptr, "server key");
    server_ = make_cert(server_key_.get(), "localhost", ca_.get(), ca_key_.get(),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, alt.c_str()}});
    ca_file_ = dir / "test-ca.pem";
    BIO* bio = BIO_new_file(ca_file_.c_str(), "w");
    check(bio != nullptr, "CA file");
    PEM_write_bio_X509(bio, ca_.get());
    // Freeing the BIO also flushes and closes the file, so a client can read the certificate once
    // the constructor is done. Only the certificate is written; both keys stay in memory.
    BIO_free(bio);
  }

  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

  // The context takes its own references to certificate and key. The certificate goes in first, so
  // that OpenSSL can compare the key with it.
  void configure(asio::ssl::context& ctx) const {
    check(SSL_CTX_use_certificate(ctx.native_handle(), server_.get()) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(ctx.native_handle(), server_key_.get()) == 1, "use key");
  }

 private:
  static Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                        const std::vector<std::pair<int, const char*>>& extensions) {
    // Shared by all certificates of the process, so no two from the same run have equal serial
    // numbers. The counter has no lock: create certificates from one thread at a time.
    static long serial = 1;
    Cert cert(X509_new());
    // The field counts from 0, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starts an hour in the past, so a small clock difference doesn't make it not yet valid, and
    // ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate, so the entry added next changes the certificate directly
    // and nothing has to be set back or freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      check(ext != nullptr, "extension");
      // The certificate stores a copy, which is why the extension is freed right after.
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing has to come last, as the signature covers every field and extension set above.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
    return cert;
  }

  Key ca_key_, server_key_;
  Cert ca_, server_;
  std::filesystem::path ca_file_;
};

struct Seen {
  std::string method;
  std::string target;
  // A header sent more than once keeps only its last value, since each one is assigned to the same
  // key.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One background thread runs the accept loop, all connections and the handlers, while the test
// thread adds routes and reads what was seen. The mutex guards just those two shared members.
class TestServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // Plain HTTP when `ca` is null, else HTTPS with the CA's server certificate.
  explicit TestServer(const TestCa* ca = nullptr, const char* address = "127.0.0.1") : tls_(ca != nullptr) {
    if (ca) ca->configure(ssl_);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, so parallel tests don't collide; the number is read
    // back once the socket is bound.
    acceptor_.bind({asio::ip::make_address(address), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // Started after the accept loop is queued, because run returns at once when there is no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // The thread must be joined before the members it uses are destroyed. A handler that is still
    // running is waited for.
    io_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http, or another host name for the same server).
  [[nodiscard]] std::string base(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  // A second call for the same path replaces the first, so a test can change an answer between
  // requests. The path is given without a query.
  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  void route(const std::string& path, Reply reply) {
    route(path, [reply](const Seen&) { return reply; });
  }
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection is its own coroutine, so a slow client doesn't hold up the next accept. A
      // handler that blocks does, as there is only one thread.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Both limits lie well above the library's defaults, so large requests reach the handler
    // instead of failing in the parser.
    parser.body_limit(64u << 20);
    parser.header_limit(1u << 20);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& request = parser.get();
    Seen seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    seen.body = request.body();
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a client that has its reply will find the request
      // in seen().
      seen_.push_back(seen);
      // A request for /sub?x=1 is looked up as /sub. Without a question mark find gives npos and
      // the whole target is used.
      std::string path = seen.target.substr(0, seen.target.find('?'));
      if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
    }
    // Called on a copy and outside the lock, so a handler may itself call route or seen without a
    // deadlock.
    Reply reply = handler ? handler(seen) : Reply{404, {}, "no route"};
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    // insert keeps repeated names, so a reply can carry the same header twice.
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = reply.body;
    response.keep_alive(false);
    // Sets the content length from the body, so it must follow the body assignment. With
    // keep-alive off, each connection serves one request.
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      if (tls_) {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl_);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await exchange(stream);
        beast::error_code ignored;
        // Closes at the TCP level without the TLS closing exchange; the client knows from the
        // content length that it has the whole body.
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      } else {
        co_await exchange(socket);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
    } catch (const std::exception&) {
      // A client that gave up (time-out, refused certificate) ends its connection; nothing to do.
    }
  }

  bool tls_;
  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  // Must be declared after io_, which it is built on.
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

}  // namespace subs_test
