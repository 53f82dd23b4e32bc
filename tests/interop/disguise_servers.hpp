// Servers of the TLS-disguised protocols for the interop tests, written from the protocol descriptions
// and apart from the engine's clients: an anytls server, a shadowtls server (versions 1, 2 and 3) in front
// of a TLS site it borrows the handshake from, and that site.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::test::interop {

// Accepts on a loopback port and runs each connection on its own thread; joins them when destroyed.
class ThreadedServer {
 public:
  ThreadedServer();
  virtual ~ThreadedServer();
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;
  [[nodiscard]] uint16_t port() const { return port_; }

 protected:
  void start();
  // Stops accepting and joins the connections; derived servers call it first in their destructors.
  void stop();
  virtual void serve(int fd) = 0;

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
};

// A TLS server that completes handshakes and then reads until the client leaves: the site shadowtls
// borrows its handshake from. `max_version` bounds the TLS version (0: any).
class TlsSite final : public ThreadedServer {
 public:
  TlsSite(const std::string& cert, const std::string& key, int max_version = 0);
  ~TlsSite() override;
  std::atomic<int> handshakes{0};

 private:
  void serve(int fd) override;
  SSL_CTX* ctx_;
};

// How a version 3 server breaks the first record it sends on its first connection to the data server.
enum class ShadowTlsSpoil { none, bad_mac, truncated };

class ShadowTlsServer final : public ThreadedServer {
 public:
  ShadowTlsServer(int version, std::string password, uint16_t site_port, uint16_t data_port,
                  ShadowTlsSpoil spoil = ShadowTlsSpoil::none);
  ~ShadowTlsServer() override;
  // Connections handed to the data server, and those relayed to the site to the end.
  std::atomic<int> authenticated{0}, relayed{0};

 private:
  void serve(int fd) override;
  void serve_v3(int client, int site);
  int version_;
  std::string password_;
  uint16_t site_port_, data_port_;
  std::atomic<ShadowTlsSpoil> spoil_;
};

struct AnytlsServerOptions {
  std::string password;
  // Sent to a client whose padding scheme differs (empty: none is sent).
  std::string padding_scheme;
  // Ends each session once its first stream ended.
  bool one_stream_per_session = false;
  // Answers the first frame of each session with a frame of an unknown command.
  bool spoil_first_answer = false;
};

class AnytlsServer final : public ThreadedServer {
 public:
  AnytlsServer(const std::string& cert, const std::string& key, AnytlsServerOptions o);
  ~AnytlsServer() override;
  std::atomic<int> sessions{0}, streams{0}, finished{0};
  // The plaintext size of each TLS record of the first session, in order (login included).
  std::vector<size_t> first_session_records();
  // The login padding length of each session, in order.
  std::vector<size_t> login_paddings();

 private:
  void serve(int fd) override;
  SSL_CTX* ctx_;
  AnytlsServerOptions o_;
  std::mutex mu_;
  std::vector<size_t> records_;
  std::vector<size_t> paddings_;
};

}  // namespace zv::test::interop

namespace zv::test::interop {

// A vless server behind REALITY: it reads the ClientHello before TLS does, opens the session id with the
// key shared between its X25519 key and the client's key share, and, when the short id is one of its
// own, answers with a fresh Ed25519 certificate signed by that key; anyone else gets the ordinary site
// (`cert`, `key`).
class RealityServer final : public ThreadedServer {
 public:
  RealityServer(const std::string& cert, const std::string& key, std::string private_key, std::string short_id,
                std::string uuid);
  ~RealityServer() override;
  // The base64url public key clients are configured with.
  [[nodiscard]] std::string public_key() const;
  std::atomic<int> authenticated{0}, fallbacks{0};

 private:
  void serve(int fd) override;
  SSL_CTX* site_;
  std::string private_key_, short_id_, uuid_;
};

}  // namespace zv::test::interop
