// shadowtls version 3 reading a server made of the fuzzer's bytes, in its two phases: the handshake
// reader under our TLS client (the ServerHello's random, the site's records the server signs and masks)
// and the data records with their chained HMACs. Random tags would never pass, so the target signs the
// records the fuzzer marks: an application-data record whose tag begins with 'S' gets the server's
// chained tag, one beginning with 'H' the handshake chain's; every other byte stays as the fuzzer chose.
// The first byte picks the phase, whether the handshake runs under our TLS client or is read to its
// end, and the read size.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/base/stream.hpp"
#include "engine/outbound/shadowtls.hpp"
#include "engine/transport/tls13.hpp"
#include "peer.hpp"

using namespace zv::engine;

namespace {

const std::string kPassword = "fuzz-password";

// HMAC-SHA1 keyed by the password, running on; `tag` is the first 4 bytes of the sum so far.
class Chain {
 public:
  explicit Chain(std::string_view seed) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA1";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(kPassword.data()), kPassword.size(), p);
    update(seed);
  }
  ~Chain() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  void update(std::string_view s) { EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
  std::string tag() const {
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_MAC_final(c, out, &n, sizeof out);
    EVP_MAC_CTX_free(c);
    return std::string(reinterpret_cast<char*>(out), 4);
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

size_t record_length(const std::string& s, size_t at) {
  return static_cast<size_t>(static_cast<uint8_t>(s[at + 3])) << 8 | static_cast<uint8_t>(s[at + 4]);
}

// Signs the marked application-data records of `in` as a server knowing the password would. In the
// handshake phase the random comes from the first ServerHello and only the handshake chain signs; in
// the data phase the handshake chain signs until the server's first record, as the client expects.
void sign_marked(std::string& in, bool handshake, std::string random) {
  std::unique_ptr<Chain> hs, server;
  if (!handshake) {
    hs = std::make_unique<Chain>(random);
    server = std::make_unique<Chain>(random + "S");
  }
  for (size_t at = 0; at + 5 <= in.size();) {
    size_t len = record_length(in, at);
    if (at + 5 + len > in.size()) break;
    auto type = static_cast<uint8_t>(in[at]);
    if (handshake && !hs && type == 22 && len >= 38 && in[at + 5] == 2) {
      hs = std::make_unique<Chain>(std::string_view(in).substr(at + 11, 32));
    } else if (type == 0x17 && len >= 4) {
      std::string_view body(in.data() + at + 9, len - 4);
      char mark = in[at + 5];
      Chain* c = mark == 'H' ? hs.get() : mark == 'S' ? server.get() : nullptr;
      if (c != nullptr) {
        c->update(body);
        std::string tag = c->tag();
        std::memcpy(in.data() + at + 5, tag.data(), 4);
        if (c == server.get()) {
          c->update(tag);
          hs.reset();
        }
      }
    }
    at += 5 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  size_t chunk = fuzz::chunk_for(sel);
  bool handshake = (sel & 4) != 0;
  bool under_tls = (sel & 8) != 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string random(32, 'r');
  sign_marked(input, handshake, random);

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> task<void> {
        auto peer = std::make_unique<fuzz::Peer>(input, chunk);
        if (handshake) {
          ShadowTlsV3Handshake* state = nullptr;
          StreamPtr reader = shadowtls_v3_handshake_reader(std::move(peer), kPassword, &state);
          if (under_tls) {
            // The handshake owns the reader from here on.
            Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
            Tls13Options o;
            o.server_name = "example.com";
            auto r = co_await tls13_handshake(std::move(reader), o, [](std::string&, size_t) {}, deadline);
            deadline.cancel();
          } else {
            co_await fuzz::drain(*reader);
            (void)state->proven();
          }
          co_return;
        }
        StreamPtr s = shadowtls_v3_data_stream(std::move(peer), kPassword, random);
        try {
          std::string body(20000, 'x');  // more than one record
          co_await s->write_all(asio::buffer(body));
        } catch (const std::exception&) {
        }
        co_await fuzz::drain(*s);
      },
      asio::detached);
  io.run();
  return 0;
}
