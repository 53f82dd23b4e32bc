// Small hysteria2 and tuic (v5) servers for the tests, written from the protocols' public descriptions
// on ngtcp2's server side and sharing no code with the engine's client.
// hysteria2: HTTP/3 login, TCP requests relayed to loopback, UDP messages (with fragments) relayed
// through a socket per session, optional salamander obfuscation, and several UDP ports that serve as one
// (the ports a client hops over).
// doq: DNS over QUIC, answering every A question with 127.0.0.1 and other questions with no record.
// doh3: DNS over HTTP/3 (POST or GET of application/dns-message at `path`), answering as doq does.
// tuic: authentication by the TLS exporter, connect streams, UDP packets over datagrams ("native") or
// unidirectional streams ("quic"), answered the way each association's packets came, dissociate and
// heartbeat; a failed authentication closes the connection with the reason "authentication failed".
// hysteria (v1): the hello on the first stream (version 3, rates, the password as authentication
// bytes), TCP request streams, UDP session streams with their messages (fragmented both ways) on
// datagrams, optional XOR obfuscation keyed by SHA-256 of the password and a 16-byte salt.
// quic-relay: the V2Ray-style QUIC transport: each stream's bytes go unchanged to one TCP connection to
// `relay_to` and back.
// Every protocol hands out session tickets that allow 0-RTT; early data of a ClientHello seen before is
// refused (GnuTLS's anti-replay), the handshake going on without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zv::test::quic {

struct QuicServerOptions {
  std::string protocol = "hysteria2";  // "tuic", "doq", "doh3", "hysteria" or "quic-relay"
  std::string path = "/dns-query";     // doh3: where questions are taken
  std::string uuid;                    // tuic: the user's UUID as text
  std::string password;
  std::string obfs_password;  // hysteria2: salamander when non-empty; hysteria: its XOR obfuscation
  std::string alpn;           // empty: the protocol's own (h3, doq, hysteria)
  uint16_t relay_to = 0;      // quic-relay: the loopback TCP port each stream goes to
  std::string cert, key;      // PEM files
  std::string listen = "127.0.0.1";
  size_t ports = 1;           // UDP ports, all serving the same connections
  bool udp = true;            // answered in the login as "hysteria-udp"
  std::string cc_rx = "0";    // the receive rate the login answers ("auto" or bytes per second)
  // Misbehaviour for the bad-input tests: "oversized-answer" (a TCP answer whose message claims 1 MiB;
  // hysteria: 64 KiB, over what a client takes), "close-mid-stream" (the whole connection closed once
  // 64 KiB went to a client), "bad-datagrams" (before each UDP answer carried in datagrams, datagrams of
  // the same association that are malformed or that together exceed 64 KiB), "refuse-early-data" (tickets
  // allow 0-RTT, but every ClientHello's early data is refused as a replay). doh3 knows "garbage" (a 200 whose body is no DNS message), "forbidden"
  // (status 403), "oversized-answer" (a DATA frame claiming 1 MiB) and "close-mid-stream" (the connection
  // closed halfway through an answer).
  std::string misbehave;
};

class QuicServer {
 public:
  explicit QuicServer(QuicServerOptions o);
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  [[nodiscard]] const std::vector<uint16_t>& ports() const;
  // Logins refused and packets that did not open (wrong obfuscation), so tests can tell them apart;
  // quic-relay counts each connection as a login.
  [[nodiscard]] int refused_logins() const;
  [[nodiscard]] int accepted_logins() const;
  [[nodiscard]] int dropped_packets() const;
  // The distinct ports packets arrived on.
  [[nodiscard]] size_t ports_seen() const;
  // Stream bytes that came in 0-RTT packets, and ClientHellos whose early data was refused.
  [[nodiscard]] int early_data_bytes() const;
  [[nodiscard]] int early_data_refused() const;
  // ClientHellos whose early data the server took (the client resumed with 0-RTT keys).
  [[nodiscard]] int early_data_accepted() const;
  // tuic: heartbeats and dissociations received.
  [[nodiscard]] int heartbeats() const;
  [[nodiscard]] int dissociations() const;
  // doq, doh3: questions answered.
  [[nodiscard]] int questions() const;
  // doh3: "<method> <path> <content-type> <authority>" of each request.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::test::quic
