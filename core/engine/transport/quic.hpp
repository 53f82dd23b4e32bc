// The QUIC client the QUIC-based outbounds share: one connection to a server carrying many streams and
// unreliable datagrams, TLS 1.3 through GnuTLS with the outbound's `tls` options, idle timeout and
// keep-alive. Packets go through a packet connection from the outbound's dialer (so detours and
// interface binding work), optionally through a packet obfuscator, and may rotate over several server
// ports (port hopping). The connection runs on the event loop that opened it; streams may be used from
// any loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mutex>

#include <boost/asio/any_completion_handler.hpp>

#include "engine/base/net.hpp"
#include "engine/config/decode.hpp"

namespace zv::engine {

// A wake-up that any thread may send and coroutines on any loop may await. It holds no I/O object, so
// it may outlive the event loops (a QUIC connection is shared by connections of every loop). `notify`
// wakes every waiter; sent while nobody waits, it is kept for the next wait (once).
class Notifier {
 public:
  void notify();
  task<void> wait();

 private:
  struct Waiting {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> handler;
  };
  std::mutex mu_;
  bool pending_ = false;
  std::vector<Waiting> waiters_;
};

// The one authenticated session an outbound keeps with its server, made on demand. One login at a time:
// callers that arrive meanwhile wait for it and take what it made. Closing drops the session and wakes them.
template <class Session>
class LoginSlot {
 public:
  // The live session, or the one `login()` makes (its failure otherwise); "closed" once closed.
  template <class Login>
  task<Result<std::shared_ptr<Session>>> get(Login login) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return fail("closed");
        if (session_ && session_->conn->alive()) co_return session_;
        if (!logging_in_) {
          logging_in_ = true;
          break;
        }
      }
      co_await done_->wait();
    }
    auto made = co_await login();
    {
      std::lock_guard lock(mu_);
      logging_in_ = false;
      if (made) session_ = *made;
    }
    done_->notify();
    co_return made;
  }

  // Refuses every later `get` and hands back the session to close.
  std::shared_ptr<Session> close() {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(session_);
      closed_ = true;
    }
    done_->notify();
    return s;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Notifier> done_ = std::make_shared<Notifier>();
  bool logging_in_ = false;
  bool closed_ = false;
};

struct TlsOptions;

enum class CongestionControl { cubic, new_reno, bbr, bbr2 };

// Turns a `congestion_control` name into what the QUIC stack offers; nullopt for an unknown name.
[[nodiscard]] std::optional<CongestionControl> parse_congestion_control(std::string_view name);

// Wraps each UDP packet on its way out and unwraps it on its way in (hysteria2's salamander).
class PacketObfuscator {
 public:
  virtual ~PacketObfuscator() = default;
  // Bytes `seal` adds to a packet.
  [[nodiscard]] virtual size_t overhead() const = 0;
  virtual void seal(std::string& packet) = 0;
  // False when the packet is not one of ours (dropped).
  virtual bool open(std::string& packet) = 0;
};

struct QuicClientOptions {
  std::string server_name;  // SNI and the name verified
  std::vector<std::string> alpn;
  bool insecure = false;
  std::vector<std::string> certificate_public_key_sha256;  // raw digests
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::seconds(30);
  Duration keep_alive = std::chrono::seconds(10);
  CongestionControl congestion = CongestionControl::cubic;
  // Bytes per second our sending is held to (0: the congestion controller alone decides).
  uint64_t send_rate = 0;
  bool datagrams = true;
  // Server ports to rotate over every `hop_interval`; empty: the server's own port only.
  std::vector<uint16_t> hop_ports;
  Duration hop_interval = std::chrono::seconds(30);
  std::shared_ptr<PacketObfuscator> obfuscator;
  // 0-RTT: resumes with the session ticket (and the server's transport parameters) an earlier
  // connection to the same server left in memory, and lets streams carry data before the handshake
  // ends. Early data can be replayed by whoever sees it, so this stays off unless asked for. Streams
  // whose early bytes the server refused are sent again once the handshake is done.
  bool zero_rtt = false;
};

// Reads a `tls` object into the QUIC options: server name (else `fallback_name`), ALPN (else
// `default_alpn`), insecure and pins. REALITY cannot ride QUIC and is refused; uTLS names a TCP hello
// and has nothing to shape here, so it is accepted and left aside.
[[nodiscard]] Result<QuicClientOptions> quic_options_from_tls(const std::optional<TlsOptions>& tls,
                                                             const std::string& fallback_name,
                                                             std::vector<std::string> default_alpn);

class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  // Runs the handshake to `server` over `packets` (addressed to `server` and its hop ports) on the
  // calling coroutine's executor. The error names what failed (TLS verification, timeout, refusal).
  // With `zero_rtt` and a ticket from an earlier connection it returns at once: the handshake goes on
  // while streams already carry early data, and `handshake()` tells how it ended.
  static task<Result<std::shared_ptr<QuicConnection>>> connect(PacketConnPtr packets, Destination server,
                                                               QuicClientOptions options);

  // Waits for the handshake to complete; its failure otherwise.
  virtual task<Status> handshake() = 0;

  // A new bidirectional stream; waits while the server's stream limit is reached.
  virtual task<Result<StreamPtr>> open_stream() = 0;
  // A new unidirectional (send-only) stream.
  virtual task<Result<StreamPtr>> open_uni_stream() = 0;
  // Streams the server opens; without a handler their bytes are read and dropped.
  virtual void on_peer_stream(std::function<void(StreamPtr, bool bidirectional)> handler) = 0;

  // Queues one datagram; false when datagrams are off or `payload` exceeds `max_datagram()`.
  virtual bool send_datagram(std::string payload) = 0;
  // The largest datagram payload that fits one packet now.
  [[nodiscard]] virtual size_t max_datagram() const = 0;
  // Called on the connection's loop for each datagram received; must not block.
  virtual void on_datagram(std::function<void(std::string_view)> handler) = 0;

  // Keying material exported from the TLS session (RFC 5705), for protocols that derive a login token.
  [[nodiscard]] virtual Result<std::string> export_keying_material(std::string_view label, std::string_view context,
                                                                   size_t length) = 0;

  // Changes the rate sending is held to (0: none).
  virtual void set_send_rate(uint64_t bytes_per_second) = 0;

  // Called once (on some loop) when the connection ends other than by `close`, with the reason.
  virtual void on_end(std::function<void(const std::string&)> handler) = 0;

  // False once the connection has ended (idle timeout, close, error).
  [[nodiscard]] virtual bool alive() const = 0;
  // Why it ended; empty while alive.
  [[nodiscard]] virtual std::string error() const = 0;
  // Closes with an application error code; streams fail from then on.
  virtual void close(uint64_t code = 0, std::string reason = {}) = 0;
};

using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

// QUIC variable-length integers (RFC 9000, 16), which the protocols over QUIC use for their framing.
void write_quic_varint(std::string& out, uint64_t v);
// Reads one at `at`; the number of bytes it took, 0 when `in` ends first.
size_t read_quic_varint(std::string_view in, size_t at, uint64_t& v);

}  // namespace zv::engine
