// The TLS client of the outbounds against an OpenSSL server in this process: a TLS 1.3 connection goes on
// in our own record layer once OpenSSL finished its handshake, a TLS 1.2 one stays on OpenSSL. Data the
// server sends with its last handshake flight, a key update the server asks us to answer in the middle
// of a transfer, the three TLS 1.3 suites, ALPN and close_notify must all come through the change of hands,
// with reads both larger and smaller than a record.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "engine/base/stream.hpp"
#include "engine/transport/tls.hpp"
#include "interop_support.hpp"
#include "loopback_sockets.hpp"

using namespace zv;
using namespace zv::test::interop;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kGreeting = "sent with the server's Finished\n";

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

const std::string kUp = pattern(200'000, 'u');    // the client's request, many records
const std::string kDown = pattern(300'000, 'd');  // the server's answer, a key update in its middle
const std::string kLast = pattern(50'000, 'l');   // the client's data after the key update

struct Case {
  std::string name;
  int max_version;
  std::string suite;  // TLS 1.3 only
  bool greeting;      // data sent right after the server's Finished, ahead of the client's
  bool key_update;    // asks the client to update its key too
};

// What the server saw.
struct Seen {
  std::atomic<bool> request{false}, last{false}, client_key_update{false};
  std::string error;
};

bool read_exactly(SSL* ssl, std::string& out, size_t n) {
  out.clear();
  char buf[8192];
  while (out.size() < n) {
    int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

bool write_all(SSL* ssl, std::string_view s) {
  return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
}

void on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  // A KeyUpdate from the client: a handshake message of type 24 that arrived.
  if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t*>(buf)[0] == 24) {
    static_cast<Seen*>(arg)->client_key_update = true;
  }
}

void serve(int fd, SSL_CTX* ctx, const Case& k, Seen& seen) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  SSL_set_msg_callback(ssl, on_message);
  SSL_set_msg_callback_arg(ssl, &seen);
  auto fail = [&](const char* what) {
    seen.error = what;
    SSL_free(ssl);
  };
  if (k.greeting) {
    // Done with the client's (absent) early data, the server may write before the client's Finished.
    // The flight and the data leave in one write, so that they reach the client together.
    BIO* flight = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, flight);
    char early[64];
    size_t n = 0;
    int r = 0;
    while ((r = SSL_read_early_data(ssl, early, sizeof early, &n)) == SSL_READ_EARLY_DATA_SUCCESS) {
    }
    if (r != SSL_READ_EARLY_DATA_FINISH) return fail("reading early data");
    size_t w = 0;
    if (SSL_write_early_data(ssl, kGreeting, std::strlen(kGreeting), &w) != 1) return fail("0.5-RTT write");
    char* out = nullptr;
    long len = BIO_get_mem_data(flight, &out);
    if (!interop_test::write_fd(fd, out, static_cast<size_t>(len))) return fail("sending the flight");
    BIO* sock = SSL_get_rbio(ssl);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl, sock);
  }
  if (SSL_do_handshake(ssl) != 1) return fail("handshake");
  std::string got;
  if (!read_exactly(ssl, got, kUp.size())) return fail("reading the request");
  seen.request = got == kUp;
  std::string_view down(kDown);
  if (!write_all(ssl, down.substr(0, down.size() / 2))) return fail("writing");
  if (k.key_update && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return fail("key update");
  if (!write_all(ssl, down.substr(down.size() / 2))) return fail("writing after the key update");
  if (!read_exactly(ssl, got, kLast.size())) return fail("reading after the key update");
  seen.last = got == kLast;
  SSL_shutdown(ssl);
  char buf[256];
  while (SSL_read(ssl, buf, sizeof buf) > 0) {
  }
  SSL_free(ssl);
}

// Reads until the end of the stream with reads of varying size, some smaller than a record.
engine::task<std::string> read_to_end(engine::Stream& s, size_t stop_at) {
  std::string all;
  std::vector<char> buf(70'000);
  const size_t sizes[] = {100, 70'000, 3'000, 16'401};
  for (size_t i = 0; all.size() < stop_at; ++i) {
    size_t n = co_await s.read_some(asio::buffer(buf.data(), sizes[i % std::size(sizes)]));
    if (n == 0) break;
    all.append(buf.data(), n);
  }
  co_return all;
}

TEST(TlsRecords, TheConnectionCarriesOnAfterTheHandshakeInEveryVersionAndSuite) {
  std::signal(SIGPIPE, SIG_IGN);  // the server writes with OpenSSL, which does not ask for MSG_NOSIGNAL
  const auto& certs = certificates();
  const Case cases[] = {
      {"TLS 1.3 AES-128-GCM with 0.5-RTT data", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true, false},
      {"TLS 1.3 AES-256-GCM with a key update", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", false, true},
      {"TLS 1.3 ChaCha20-Poly1305 with both", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true, true},
      {"TLS 1.2 on OpenSSL", TLS1_2_VERSION, "", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), certs.cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), certs.key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_max_proto_version(ctx.get(), k.max_version);
    if (!k.suite.empty()) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx.get(), k.suite.c_str()), 1);
    }
    SSL_CTX_set_alpn_select_cb(
        ctx.get(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          static const unsigned char kHttp[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kHttp, sizeof kHttp, in, inlen) ==
                         OPENSSL_NPN_NEGOTIATED
                     ? SSL_TLSEXT_ERR_OK
                     : SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);

    uint16_t port = 0;
    int listener = interop_test::listen_loopback(port);
    Seen seen;
    std::thread server([&] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serve(fd, ctx.get(), k, seen);
      ::close(fd);
    });

    asio::io_context io;
    std::string error, alpn, down, rest;
    asio::co_spawn(
        io,
        [&]() -> engine::task<void> {
          engine::TlsOptions o;
          o.enabled = true;
          o.server_name = "proxy.test";
          o.alpn = {"h2", "http/1.1"};
          auto connector = engine::TlsConnector::create(o, "127.0.0.1");
          if (!connector) {
            error = connector.error();
            co_return;
          }
          tcp::socket s(io);
          co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
          engine::Deadline deadline(co_await asio::this_coro::executor, 20s);
          auto t = co_await (*connector)->handshake(std::make_unique<engine::SocketStream>(std::move(s)), deadline);
          if (!t) {
            error = t.error();
            co_return;
          }
          engine::Stream& tls = **t;
          alpn = engine::negotiated_alpn(tls);
          try {
            co_await tls.write_all(asio::buffer(kUp));
            std::string greeting = k.greeting ? kGreeting : "";
            down = co_await read_to_end(tls, greeting.size() + kDown.size());
            co_await tls.write_all(asio::buffer(kLast));
            rest = co_await read_to_end(tls, 1);
          } catch (const std::exception& e) {
            error = e.what();
          }
          deadline.cancel();
          tls.close();
        },
        asio::detached);
    io.run();
    server.join();
    ::close(listener);

    EXPECT_EQ(error, "");
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(alpn, "http/1.1");
    EXPECT_TRUE(seen.request);
    EXPECT_TRUE(down == (k.greeting ? kGreeting : "") + kDown) << down.size() << " bytes";
    // Read under our updated key when the server asked for one: we answered.
    EXPECT_TRUE(seen.last);
    EXPECT_EQ(seen.client_key_update.load(), k.key_update);
    EXPECT_EQ(rest, "");  // close_notify ends the stream
  }
}

}  // namespace
