/*
 * Runs loopback servers that play the far end of several TLS-disguised tunnel protocols, so a
 * client can be tested against them. One acceptor thread polls the listening socket and gives each
 * accepted socket its own thread, which runs the derived class's serve() and closes the socket
 * afterwards. Each serve() first decides from the opening bytes whether the peer knows the shared
 * secret; then it carries data to a loopback destination, lets an ordinary TLS site answer, or
 * drops the connection. Counters and size lists record what happened. Derived constructors call
 * start() last and derived destructors call stop() first, because the threads use the derived
 * members.
 */
#include "disguise_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <utility>
#include "loopback_sockets.hpp"

namespace zv::test::interop {

namespace {

using interop_test::connect_loopback;
using interop_test::listen_loopback;
using interop_test::write_fd;

// Appends exactly `n` bytes to what `out` already holds. On end of stream or error it cuts `out`
// back to its old length, so the caller never sees a partial read.
bool read_exact(int fd, std::string& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  while (n > 0) {
    // `n` is what is still missing, so size minus `n` is the write position: with 5 bytes held and
    // 10 wanted, after 4 arrive `n` is 6 and the next write goes to 15 - 6 = 9.
    ssize_t r = ::recv(fd, out.data() + out.size() - n, n, 0);
    if (r <= 0) {
      out.resize(at);
      return false;
    }
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One TLS record (header and body); empty at the end of the stream.
std::string read_record(int fd) {
  std::string r;
  if (!read_exact(fd, r, 5)) return {};
  // The body length is big endian in bytes 3 and 4: 01 02 means 258. A record with an empty body
  // still returns its 5 header bytes, so an empty string can only mean end or failure.
  size_t len = static_cast<size_t>(static_cast<uint8_t>(r[3]) << 8 | static_cast<uint8_t>(r[4]));
  if (!read_exact(fd, r, len)) return {};
  return r;
}

// Builds a record around `body` with a two-byte big-endian length, so a body must stay under 65536
// bytes; callers here pass one bounded receive at a time.
std::string record(uint8_t type, std::string_view body) {
  std::string r;
  r += static_cast<char>(type);
  r += "\x03\x03";
  r += static_cast<char>(body.size() >> 8);
  r += static_cast<char>(body.size() & 0xFF);
  r.append(body);
  return r;
}

// The caller owns the context and must free it. A `max_version` of 0 leaves the library's own
// upper limit in place.
SSL_CTX* server_context(const std::string& cert, const std::string& key, int max_version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
  // No session tickets: a TLS 1.3 ticket sent after the handshake would reach a shadowtls version 2 client
  // as data (that version cannot tell the two apart).
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The option above is not enough for TLS 1.3, where OpenSSL would still send stateful tickets; a
  // count of zero stops those too.
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

// HMAC-SHA1 keyed by the shadowtls password; `peek` gives the first 8 bytes of the sum so far.
class Hmac {
 public:
  explicit Hmac(const std::string& key) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA1";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), p);
  }
  ~Hmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  void update(std::string_view s) { EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
  // The copy carries the sum so far and then runs on its own, so feeding it leaves this object
  // unchanged.
  Hmac clone() const { return Hmac(EVP_MAC_CTX_dup(ctx_)); }
  // Nulling the source's pointers leaves its destructor nothing to free, so each context is
  // released once.
  Hmac(Hmac&& o) noexcept : mac_(std::exchange(o.mac_, nullptr)), ctx_(std::exchange(o.ctx_, nullptr)) {}
  std::string peek() {
    // Finalising ends a context, so a duplicate is finalised and the running sum can take more
    // data afterwards.
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
    unsigned char out[64];
    size_t n = 0;
    EVP_MAC_final(copy, out, &n, sizeof out);
    EVP_MAC_CTX_free(copy);
    return std::string(reinterpret_cast<char*>(out), 8);
  }

 private:
  // A clone holds no algorithm handle of its own: the duplicated context keeps its own reference,
  // and freeing a null handle does nothing.
  explicit Hmac(EVP_MAC_CTX* ctx) : mac_(nullptr), ctx_(ctx) {}
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
};

// Copies bytes both ways until either side ends; `wrap` puts what goes to `a` into application-data
// records and takes what comes from `a` out of them.
void relay(int a, int b, bool wrap) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // 16384 is the largest plaintext a TLS record may carry, so one receive fits in one record when
  // wrapping.
  char buf[16384];
  for (;;) {
    if (::poll(p, 2, 30000) <= 0) return;
    // Tests for any event, not just POLLIN, so a hangup or error also leads to a read, which then
    // reports the end and stops the loop.
    if (p[0].revents != 0) {
      if (wrap) {
        std::string r = read_record(a);
        if (r.empty() || r[0] != 0x17 || !write_fd(b, r.data() + 5, r.size() - 5)) return;
      } else {
        ssize_t n = ::recv(a, buf, sizeof buf, 0);
        if (n <= 0 || !write_fd(b, buf, static_cast<size_t>(n))) return;
      }
    }
    if (p[1].revents != 0) {
      ssize_t n = ::recv(b, buf, sizeof buf, 0);
      if (n <= 0) return;
      std::string out = wrap ? record(0x17, std::string_view(buf, static_cast<size_t>(n))) : std::string(buf, static_cast<size_t>(n));
      if (!write_fd(a, out.data(), out.size())) return;
    }
  }
}

bool ssl_write_all(SSL* ssl, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    int n = SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The header is 7 bytes: command, four-byte stream id, two-byte length, both big endian. Command 2
// on stream 1 with "hi" gives 02 00 00 00 01 00 02 68 69. The data must be under 65536 bytes for
// its length to fit.
std::string anytls_frame(uint8_t cmd, uint32_t sid, std::string_view data) {
  std::string f;
  f += static_cast<char>(cmd);
  for (int i = 3; i >= 0; --i) f += static_cast<char>(sid >> (8 * i));
  f += static_cast<char>(data.size() >> 8);
  f += static_cast<char>(data.size() & 0xFF);
  f.append(data);
  return f;
}

std::string md5_hex(std::string_view s) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first, in lower case, so byte 0xAF becomes "af". The result is compared as text with
  // the digest a client sends, so the case matters.
  for (unsigned i = 0; i < n; ++i) out += digits[md[i] >> 4], out += digits[md[i] & 15];
  return out;
}

}  // namespace

ThreadedServer::ThreadedServer() {
  // This changes the signal for the whole process, not just this server. Without it, a client that
  // closes early could end the test program on the next write.
  std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to the socket without MSG_NOSIGNAL
  listen_fd_ = listen_loopback(port_);
}

ThreadedServer::~ThreadedServer() { stop(); }

// Called by derived constructors, not by the base one: a connection may arrive at once, and
// serve() needs the derived object's members in place.
void ThreadedServer::start() {
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 100 ms limit makes the loop look at `stopping_` regularly, so stop() can join this
      // thread even when no client ever connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held until the thread is stored, so even a very short connection cannot remove its
      // descriptor from `fds_` before it has been added.
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] {
        serve(fd);
        // Removal and close happen under one lock. Otherwise stop() could shut down a descriptor
        // number that had already been closed and handed out again.
        std::lock_guard l(mu_);
        std::erase(fds_, fd);
        ::close(fd);
      });
    }
  });
}

void ThreadedServer::stop() {
  // Derived destructors call this before the base destructor does; the exchange turns the later
  // call into a no-op.
  if (stopping_.exchange(true)) return;
  // The acceptor goes first, so no connection can be added after the list below is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes threads blocked on a client socket, while the close is left to the thread
    // that owns the descriptor.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  // Joined with the lock released, because each connection thread takes `mu_` as its last step and
  // would deadlock otherwise.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

TlsSite::TlsSite(const std::string& cert, const std::string& key, int max_version)
    : ctx_(server_context(cert, key, max_version)) {
  start();
}

TlsSite::~TlsSite() {
  // Must come before the context is freed: connection threads create their sessions from it.
  stop();
  SSL_CTX_free(ctx_);
}

void TlsSite::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes;
    char buf[4096];
    // Whatever the client sends is thrown away and never answered; the loop only keeps the
    // connection open until the client leaves.
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  // The descriptor survives this call, since SSL_set_fd does not hand over ownership; the
  // connection thread closes it.
  SSL_free(ssl);
}

ShadowTlsServer::ShadowTlsServer(int version, std::string password, uint16_t site_port, uint16_t data_port,
                                 ShadowTlsSpoil spoil)
    : version_(version), password_(std::move(password)), site_port_(site_port), data_port_(data_port), spoil_(spoil) {
  start();
}

ShadowTlsServer::~ShadowTlsServer() { stop(); }

namespace {

// Version 3's chained HMAC: a tag over what came so far and `data`, then `commit` feeds data (and tag).
class Chain4 {
 public:
  // The seed separates chains that share one password: two chains with different seeds give
  // different tags for the same data.
  Chain4(const std::string& key, std::string_view seed) : h_(key) { h_.update(seed); }
  std::string tag(std::string_view data) {
    // The tag is computed on a clone, so testing a tag that turns out wrong leaves the chain where
    // it was. Callers advance it with update() once they accept or send the data.
    Hmac copy_holder = h_.clone();
    copy_holder.update(data);
    return copy_holder.peek().substr(0, 4);
  }
  void update(std::string_view s) { h_.update(s); }

 private:
  Hmac h_;
};

std::string sha256_of(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace

// Works in three stages: check the hello, pass the handshake between client and site while tagging
// the site's encrypted records, then exchange tagged records with the data server. The caller
// opens and closes `site`; this method closes only the data socket.
void ShadowTlsServer::serve_v3(int client, int site) {
  // The ClientHello: its session id must end in the HMAC of the hello with those 4 bytes zeroed.
  std::string hello = read_record(client);
  bool signed_hello = false;
  // The session id length sits at 5 (record header) + 4 (handshake header) + 2 (version) + 32
  // (random) = 43. It must be 32, which puts the id at bytes 44 to 75 and makes the size test
  // cover all of it.
  if (hello.size() > 76 && hello[0] == 22 && hello[5] == 1 && static_cast<uint8_t>(hello[43]) == 32) {
    std::string copy = hello.substr(5);
    // Without the record header the id starts at 39, so its last four bytes are at 67 to 70.
    std::string tag = copy.substr(39 + 28, 4);
    std::memset(copy.data() + 39 + 28, 0, 4);
    Hmac h(password_);
    h.update(copy);
    signed_hello = h.peek().substr(0, 4) == tag;
  }
  if (hello.empty() || !write_fd(site, hello.data(), hello.size())) return;
  if (!signed_hello) {
    // A probe or a stranger: the site answers it, untouched.
    relay(client, site, false);
    // Counted only once the relay has ended, so the number does not rise while such a connection
    // is still open.
    ++relayed;
    return;
  }
  std::string sh = read_record(site);
  if (sh.size() < 43 || !write_fd(client, sh.data(), sh.size())) return;
  // The server random follows the same 5 + 4 + 2 bytes, hence offset 11, and the 43-byte minimum
  // above covers its end.
  std::string random = sh.substr(11, 32);
  std::string key = sha256_of(password_ + random);
  // The "C" and "S" suffixes give each direction its own chain, so a record echoed back does not
  // verify as one from the other side.
  Chain4 hs(password_, random), c(password_, random + "C"), s(password_, random + "S");
  std::string first;  // the payload of the record that switches us to the data server
  pollfd p[2] = {{client, POLLIN, 0}, {site, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, 30000) <= 0) return;
    if (p[1].revents != 0) {
      std::string r = read_record(site);
      if (r.empty()) return;
      // Only application-data records are altered; the site's other records reach the client as
      // they were.
      if (r[0] == 0x17) {
        std::string data = r.substr(5);
        // The 32-byte key repeats and starts again at its first byte for each record: byte 33 of a
        // record uses key[1].
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[i % 32]);
        // The tag covers the data after the XOR, and unlike the two later chains this one is fed
        // the data without its tag.
        std::string tag = hs.tag(data);
        hs.update(data);
        r = record(0x17, tag + data);
      }
      if (!write_fd(client, r.data(), r.size())) return;
    }
    if (p[0].revents != 0) {
      std::string r = read_record(client);
      if (r.empty()) return;
      // Nine bytes are the header plus a four-byte tag. A record that does not match still belongs
      // to the handshake with the site and is forwarded below, with the chain untouched.
      if (r[0] == 0x17 && r.size() >= 9 && c.tag(r.substr(9)) == r.substr(5, 4)) {
        // Data first, then its tag; both sides must feed the chain in this order or the next tag
        // will not match.
        c.update(r.substr(9));
        c.update(r.substr(5, 4));
        first = r.substr(9);
        break;  // our client: the data server takes over
      }
      if (!write_fd(site, r.data(), r.size())) return;
    }
  }
  int data = connect_loopback(data_port_);
  if (data < 0) return;
  ++authenticated;
  // Taking the value and resetting it in one step means a requested fault hits one authenticated
  // connection, and later ones behave normally.
  ShadowTlsSpoil spoil = spoil_.exchange(ShadowTlsSpoil::none);
  pollfd q[2] = {{client, POLLIN, 0}, {data, POLLIN, 0}};
  // poll() skips negative descriptors, so after a failed first write the client is no longer read,
  // but replies from the data server are still passed on.
  if (!write_fd(data, first.data(), first.size())) q[0].fd = -1;
  for (;;) {
    if (::poll(q, 2, 30000) <= 0) break;
    if (q[0].revents != 0) {
      std::string r = read_record(client);
      if (r.empty() || r[0] != 0x17 || r.size() < 9) break;
      std::string body = r.substr(9), tag = r.substr(5, 4);
      if (c.tag(body) != tag) break;  // a bad record MAC: the connection ends
      c.update(body);
      c.update(tag);
      if (!write_fd(data, body.data(), body.size())) break;
    }
    if (q[1].revents != 0) {
      // With the 4 tag bytes a full buffer makes a 16004-byte payload, still within the 16384
      // limit of a plaintext record.
      char buf[16000];
      ssize_t n = ::recv(data, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string body(buf, static_cast<size_t>(n));
      std::string tag = s.tag(body);
      s.update(body);
      s.update(tag);
      std::string r = record(0x17, tag + body);
      // Flips one bit of the tag on the wire only; the chain has already taken in the correct tag.
      if (spoil == ShadowTlsSpoil::bad_mac) r[5] = static_cast<char>(r[5] ^ 1);
      // The header promises the whole record; the connection ends halfway through it.
      if (spoil == ShadowTlsSpoil::truncated) r.resize(5 + (r.size() - 5) / 2);
      if (!write_fd(client, r.data(), r.size()) || spoil == ShadowTlsSpoil::truncated) break;
      spoil = ShadowTlsSpoil::none;
    }
  }
  ::close(data);
}

// Versions 1 and 2 share this loop: records pass between client and site until the version's
// switch condition holds, then the site is dropped and the data server takes its place. A
// connection that never switches counts as relayed when it ends.
void ShadowTlsServer::serve(int client) {
  int site = connect_loopback(site_port_);
  if (site < 0) return;
  if (version_ == 3) {
    serve_v3(client, site);
    ::close(site);
    return;
  }
  Hmac hmac(password_);
  bool seen_ccs = false;
  pollfd p[2] = {{client, POLLIN, 0}, {site, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, 30000) <= 0) break;
    if (p[1].revents != 0) {
      std::string r = read_record(site);
      if (r.empty() || !write_fd(client, r.data(), r.size())) break;
      // Whole records are fed, headers included, in the order the client receives them. The
      // client's proof is a hash of exactly these bytes, so skipping or reordering one would break
      // the match.
      if (version_ == 2) hmac.update(r);
      // Version 1: the site's ChangeCipherSpec and Finished end the handshake.
      if (version_ == 1 && static_cast<uint8_t>(r[0]) == 20) seen_ccs = true;
      // This record has already been forwarded above, so the client can finish its handshake
      // before raw bytes from the data server follow.
      if (version_ == 1 && seen_ccs && static_cast<uint8_t>(r[0]) == 22) {
        ::close(site);
        int data = connect_loopback(data_port_);
        if (data < 0) return;
        ++authenticated;
        relay(client, data, false);
        ::close(data);
        return;
      }
    }
    if (p[0].revents != 0) {
      std::string r = read_record(client);
      if (r.empty()) break;
      // The client proves the password by opening its first application data with the 8-byte sum
      // of all site records so far. Header and sum make 13 bytes, and what follows is payload.
      // Other application data goes on to the site.
      if (version_ == 2 && static_cast<uint8_t>(r[0]) == 0x17 && r.size() >= 13 && r.substr(5, 8) == hmac.peek()) {
        ::close(site);
        int data = connect_loopback(data_port_);
        if (data < 0) return;
        ++authenticated;
        // The 13 bytes are stripped only here; later records carry no sum, so the wrapping relay
        // removes just their headers.
        if (write_fd(data, r.data() + 13, r.size() - 13)) relay(client, data, true);
        ::close(data);
        return;
      }
      if (!write_fd(site, r.data(), r.size())) break;
    }
  }
  ++relayed;
  ::close(site);
}

AnytlsServer::AnytlsServer(const std::string& cert, const std::string& key, AnytlsServerOptions o)
    : ctx_(server_context(cert, key, 0)), o_(std::move(o)) {
  start();
}

AnytlsServer::~AnytlsServer() {
  stop();
  SSL_CTX_free(ctx_);
}

// Returns a copy under the lock, so a test may call it while connections are still adding entries.
std::vector<size_t> AnytlsServer::first_session_records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<size_t> AnytlsServer::login_paddings() {
  std::lock_guard lock(mu_);
  return paddings_;
}

// Checks the login, then handles frames for many streams over one TLS connection. Decrypted bytes
// collect in `in`, and frames are cut from its front as they become complete.
void AnytlsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // Frees the session on every early return below.
  struct Free {
    SSL* s;
    ~Free() { SSL_free(s); }
  } free_ssl{ssl};
  if (SSL_accept(ssl) != 1) return;
  int session = ++sessions;
  std::string in;
  bool tls_open = true;
  // Reads one record's plaintext into `in`; notes record sizes of the first session.
  auto fill = [&]() {
    char buf[65536];
    // One SSL_read returns data from at most one record, and the buffer is larger than any record,
    // so `n` is the size of that record's plaintext.
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return tls_open = false;
    in.append(buf, static_cast<size_t>(n));
    if (session == 1) {
      std::lock_guard lock(mu_);
      records_.push_back(static_cast<size_t>(n));
    }
    return true;
  };
  // Waits until at least `n` bytes are buffered. Extra bytes stay in `in` and are later parsed as
  // frames.
  auto need = [&](size_t n) {
    while (in.size() < n) {
      if (!fill()) return false;
    }
    return true;
  };
  unsigned char key[32];
  unsigned int kn = 0;
  EVP_Digest(o_.password.data(), o_.password.size(), key, &kn, EVP_sha256(), nullptr);
  // The login is the SHA-256 of the password (32 bytes), a two-byte padding length, then the
  // padding.
  if (!need(34) || std::memcmp(in.data(), key, 32) != 0) return;  // a wrong password: closed without a word
  size_t padding = static_cast<size_t>(static_cast<uint8_t>(in[32]) << 8 | static_cast<uint8_t>(in[33]));
  if (!need(34 + padding)) return;
  // A length field of 00 1E means 30 bytes of padding, so 64 bytes are removed and the first frame
  // starts at the front.
  in.erase(0, 34 + padding);
  {
    std::lock_guard lock(mu_);
    paddings_.push_back(padding);
  }

  struct Dest {
    int fd = -1;
    bool opened = false;
  };
  std::map<uint32_t, Dest> dests;
  bool first_frame = true;
  bool end = false;
  while (!end && tls_open) {
    // Whole frames already here first; then wait on the client and the destinations.
    while (in.size() >= 7 && !end) {
      auto* h = reinterpret_cast<const uint8_t*>(in.data());
      uint8_t cmd = h[0];
      uint32_t sid = static_cast<uint32_t>(h[1]) << 24 | static_cast<uint32_t>(h[2]) << 16 |
                     static_cast<uint32_t>(h[3]) << 8 | h[4];
      size_t len = static_cast<size_t>(h[5]) << 8 | h[6];
      // The header is here but the body is not: nothing is removed, so parsing starts again at the
      // same header once more bytes arrive.
      if (in.size() < 7 + len) break;
      std::string data = in.substr(7, len);
      in.erase(0, 7 + len);
      if (first_frame && o_.spoil_first_answer) {
        // Then it waits for the client to leave, so the frame is not lost to a reset.
        ssl_write_all(ssl, anytls_frame(99, 0, "?"));
        char buf[4096];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        end = true;
        break;
      }
      first_frame = false;
      switch (cmd) {
        case 4: {  // settings
          auto at = data.find("padding-md5=");
          // The key "padding-md5=" is 12 characters and the digest 32. A client that sends no
          // digest compares as different and is sent the scheme as well.
          std::string md5 = at == std::string::npos ? "" : data.substr(at + 12, 32);
          if (!o_.padding_scheme.empty() && md5 != md5_hex(o_.padding_scheme)) {
            ssl_write_all(ssl, anytls_frame(6, 0, o_.padding_scheme));
          }
          if (data.find("v=2") != std::string::npos) ssl_write_all(ssl, anytls_frame(10, 0, "v=2"));
          break;
        }
        case 1:
          // Opening a stream only records it; the connection is made when its first data names the
          // destination.
          dests[sid] = Dest{};
          ++streams;
          break;
        case 2: {
          auto it = dests.find(sid);
          // Data for a stream that was never opened, or is already finished, is dropped.
          if (it == dests.end()) break;
          Dest& d = it->second;
          if (!d.opened) {
            // Set before the address is checked, so after a failure later data is not read as an
            // address again; it is dropped because `fd` stays -1.
            d.opened = true;
            // The first data of a stream opens with its destination: IPv4 only in these tests.
            if (data.size() < 7 || data[0] != 1) {
              ssl_write_all(ssl, anytls_frame(7, sid, "unsupported address"));
              break;
            }
            // The address is a type byte, four IP bytes and a two-byte port: 01 7F 00 00 01 1F 90
            // gives port 8080. The IP bytes are not used, since the connection goes to loopback.
            uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(data[5]) << 8 | static_cast<uint8_t>(data[6]));
            d.fd = connect_loopback(port);
            // An empty answer means success; any text is the reason for the failure.
            ssl_write_all(ssl, anytls_frame(7, sid, d.fd < 0 ? "connection refused" : ""));
            data.erase(0, 7);
          }
          if (d.fd >= 0 && !data.empty()) write_fd(d.fd, data.data(), data.size());
          break;
        }
        case 3: {
          auto it = dests.find(sid);
          if (it != dests.end()) {
            if (it->second.fd >= 0) ::close(it->second.fd);
            dests.erase(it);
            ++finished;
            if (o_.one_stream_per_session) end = true;
          }
          break;
        }
        case 8:
          ssl_write_all(ssl, anytls_frame(9, sid, ""));
          break;
        default:
          break;  // waste, heart responses
      }
    }
    if (end) break;
    // Bytes OpenSSL has already decrypted do not show on the socket, so polling now could stall
    // for 30 seconds with data at hand.
    if (SSL_pending(ssl) > 0) {
      fill();
      continue;
    }
    std::vector<pollfd> p{{fd, POLLIN, 0}};
    // Runs parallel to `p`: sids[i] is the stream behind p[i]. Slot 0 is the client and its id is
    // only a filler.
    std::vector<uint32_t> sids{0};
    for (auto& [sid, d] : dests) {
      if (d.fd >= 0) p.push_back({d.fd, POLLIN, 0}), sids.push_back(sid);
    }
    if (::poll(p.data(), p.size(), 30000) <= 0) break;
    // Only appends to `in`; frames are handled on the next pass, so `dests` does not change while
    // the loop below uses the ids gathered above.
    if (p[0].revents != 0) fill();
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i].revents == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      Dest& d = dests[sids[i]];
      if (n <= 0) {
        ::close(d.fd);
        // The entry stays until the client sends its own end frame, which is when the stream is
        // counted as finished. With -1 it is no longer polled or closed twice.
        d.fd = -1;
        ssl_write_all(ssl, anytls_frame(3, sids[i], ""));
      } else {
        ssl_write_all(ssl, anytls_frame(2, sids[i], std::string_view(buf, static_cast<size_t>(n))));
      }
    }
  }
  for (auto& [sid, d] : dests) {
    if (d.fd >= 0) ::close(d.fd);
  }
}

}  // namespace zv::test::interop

namespace zv::test::interop {

namespace {

std::string hmac_of(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The first TLS record on `fd`, left in place for OpenSSL to read again.
std::string peek_record(int fd) {
  std::string buf(5 + 16384 + 256, '\0');
  for (int i = 0; i < 200; ++i) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) return {};
    if (n >= 5) {
      size_t need = 5 + (static_cast<size_t>(static_cast<uint8_t>(buf[3])) << 8 | static_cast<uint8_t>(buf[4]));
      if (static_cast<size_t>(n) >= need) return buf.substr(0, need);
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return {};
}

// The session id's plaintext when the hello is a REALITY client's for `private_key`, with the key it
// was sealed with; empty otherwise.
std::pair<std::string, std::string> open_reality_hello(const std::string& rec, const std::string& private_key) {
  if (rec.size() < 5 + 4 + 2 + 32 + 1 + 32 || rec[0] != 22 || rec[5] != 1) return {};
  std::string msg = rec.substr(5);
  std::string random = msg.substr(6, 32);
  if (static_cast<uint8_t>(msg[38]) != 32) return {};
  std::string sid = msg.substr(39, 32);
  size_t at = 39 + 32;
  auto u16 = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(msg[i]) << 8 | static_cast<uint8_t>(msg[i + 1])); };
  if (at + 2 > msg.size()) return {};
  // Skips the cipher suites, then the compression methods. With 6 bytes of suites and 1 of
  // compression, `at` goes 71, 79, 81, and the extensions begin at 83 after their length.
  at += 2 + u16(at);
  if (at + 1 > msg.size()) return {};
  at += 1 + static_cast<uint8_t>(msg[at]);
  if (at + 2 > msg.size()) return {};
  size_t ext_end = at + 2 + u16(at);
  at += 2;
  std::string share;
  while (at + 4 <= ext_end && ext_end <= msg.size()) {
    size_t type = u16(at), len = u16(at + 2);
    if (type == 51 && len >= 2) {
      // Skips the extension's type and length and the length of the share list, two bytes each.
      // The inner loop then looks for an X25519 share (group 29) of 32 bytes.
      size_t p = at + 6, end = at + 4 + len;
      while (p + 4 <= end) {
        size_t group = u16(p), klen = u16(p + 2);
        if (group == 29 && klen == 32) share = msg.substr(p + 4, 32);
        p += 4 + klen;
      }
    }
    at += 4 + len;
  }
  if (share.size() != 32) return {};
  EVP_PKEY* ours = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(private_key.data()), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(share.data()), 32);
  std::string shared(32, '\0');
  size_t n = 32;
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(ours, nullptr);
  EVP_PKEY_derive_init(d);
  EVP_PKEY_derive_set_peer(d, theirs);
  EVP_PKEY_derive(d, reinterpret_cast<unsigned char*>(shared.data()), &n);
  EVP_PKEY_CTX_free(d);
  EVP_PKEY_free(ours);
  EVP_PKEY_free(theirs);
  // This is HKDF-SHA256 written out: the inner HMAC extracts with the first 20 bytes of the random
  // as salt, the outer one expands with the label and block counter 1. One block is 32 bytes, just
  // the size of the AES-256 key.
  std::string auth = hmac_of(EVP_sha256(), hmac_of(EVP_sha256(), random.substr(0, 20), shared), std::string("REALITY\x01", 8))
                         .substr(0, 32);
  std::string aad = msg;
  // The client sealed the id before it could be part of the hello, so the authenticated data has
  // zeros in its place.
  std::memset(aad.data() + 39, 0, 32);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string plain(16, '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(auth.data()),
                               reinterpret_cast<const unsigned char*>(random.data() + 20)) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(sid.data()), 16) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, sid.data() + 16) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return {};
  return {plain, auth};
}

// A fresh Ed25519 certificate whose signature is the HMAC-SHA512 of its public key under `auth`.
std::pair<X509*, EVP_PKEY*> reality_certificate(const std::string& auth) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("reality"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signing normally first fills in the algorithm fields and a 64-byte signature. HMAC-SHA512 is
  // also 64 bytes, so it can replace the signature below without changing the certificate's shape.
  X509_sign(x, k, nullptr);
  unsigned char pub[32];
  size_t pub_len = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &pub_len);
  std::string sig = hmac_of(EVP_sha512(), auth, std::string_view(reinterpret_cast<char*>(pub), pub_len));
  const ASN1_BIT_STRING* s = nullptr;
  X509_get0_signature(&s, nullptr, x);
  ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(s), reinterpret_cast<unsigned char*>(sig.data()),
                      static_cast<int>(sig.size()));
  return {x, k};
}

// `n` is the total length wanted in `out`, not the number of bytes to add, unlike read_exact.
// Repeated calls with growing totals extend the same request, and nothing beyond `n` is consumed.
bool ssl_read_exact(SSL* ssl, std::string& out, size_t n) {
  while (out.size() < n) {
    char buf[4096];
    int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

}  // namespace

RealityServer::RealityServer(const std::string& cert, const std::string& key, std::string private_key,
                             std::string short_id, std::string uuid)
    : site_(server_context(cert, key, 0)), private_key_(std::move(private_key)), short_id_(std::move(short_id)),
      uuid_(std::move(uuid)) {
  // Brings the id to the 8 bytes it has in the hello, padding a shorter one with zeros; the
  // comparison in serve() needs equal lengths.
  short_id_.resize(8, '\0');
  start();
}

RealityServer::~RealityServer() {
  stop();
  SSL_CTX_free(site_);
}

std::string RealityServer::public_key() const {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(private_key_.data()), 32);
  unsigned char pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // URL-safe base64 without padding. The 32 bytes make ten groups of three and one of two, so the
  // result has 40 + 3 = 43 characters.
  for (size_t i = 0; i < 32; i += 3) {
    uint32_t v = static_cast<uint32_t>(pub[i]) << 16 | (i + 1 < 32 ? pub[i + 1] << 8 : 0) | (i + 2 < 32 ? pub[i + 2] : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (i + 1 < 32) out += a[v >> 6 & 63];
    if (i + 2 < 32) out += a[v & 63];
  }
  return out;
}

// Decides from the peeked hello which certificate to present. A recognised client gets one bound
// to its own key and then a proxied stream; others get the ordinary site, which reads and
// discards.
void RealityServer::serve(int fd) {
  std::string hello = peek_record(fd);
  auto [plain, auth] = open_reality_hello(hello, private_key_);
  bool ours = !plain.empty() && plain.substr(8, 8) == short_id_;
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  if (ours) {
    // A new context for each recognised connection, because the certificate depends on that
    // client's `auth`.
    auto [x, k] = reality_certificate(auth);
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    // The context holds its own references, so the local ones can go now.
    X509_free(x);
    EVP_PKEY_free(k);
    ssl = SSL_new(ctx);
  } else {
    ++fallbacks;
    ssl = SSL_new(site_);
  }
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string req;
    if (!ours) {
      char buf[4096];
      // Keeps the connection open as a silent site until the visitor leaves.
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    } else if (ssl_read_exact(ssl, req, 1 + 16 + 1) && req.substr(1, 16) == uuid_ &&
               ssl_read_exact(ssl, req, 18 + static_cast<uint8_t>(req[17]) + 4)) {
      // With no addons `at` is 18: the port is at 19 and 20, the type at 21, the IPv4 address at
      // 22 to 25. The address is read but not used, since the connection goes to loopback.
      size_t at = 18 + static_cast<uint8_t>(req[17]);
      uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(req[at + 1]) << 8 | static_cast<uint8_t>(req[at + 2]));
      bool ipv4 = req[at + 3] == 1;
      int dest = ipv4 && ssl_read_exact(ssl, req, at + 4 + 4) ? connect_loopback(port) : -1;
      // Counts the accepted user id, even if the destination is not IPv4 or cannot be reached.
      ++authenticated;
      // The explicit length is needed because the two reply bytes are zeros and would otherwise
      // end the string at once.
      if (dest >= 0 && ssl_write_all(ssl, std::string("\0\0", 2))) {
        std::string rest = req.substr(at + 8);
        if (write_fd(dest, rest.data(), rest.size())) {
          bool updated = false;
          for (;;) {
            // Polls only when OpenSSL holds no decrypted bytes; otherwise it goes straight to the
            // read, since the socket may stay quiet while data waits.
            if (SSL_pending(ssl) == 0) {
              pollfd p[2] = {{fd, POLLIN, 0}, {dest, POLLIN, 0}};
              if (::poll(p, 2, 30000) <= 0) break;
              if (p[1].revents != 0) {
                char buf[16384];
                ssize_t n = ::recv(dest, buf, sizeof buf, 0);
                if (n <= 0 || !ssl_write_all(ssl, std::string(buf, static_cast<size_t>(n)))) break;
                // Once, mid-stream: new keys both ways (the client must follow and answer).
                if (!updated) updated = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1;
              }
              // Only the destination had something; an SSL_read here would block and hold up its
              // later data.
              if (p[0].revents == 0) continue;
            }
            char buf[16384];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || !write_fd(dest, buf, static_cast<size_t>(n))) break;
          }
        }
      }
      if (dest >= 0) ::close(dest);
    }
  }
  SSL_free(ssl);
  // Null for an ordinary visitor, whose session uses the shared `site_` context that the
  // destructor frees.
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

}  // namespace zv::test::interop
