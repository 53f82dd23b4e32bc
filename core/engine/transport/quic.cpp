// QUIC client connections on ngtcp2 with its GnuTLS back end.
//
// All QUIC state of one connection sits behind one mutex. Packet input and output run as two coroutines
// on the loop that opened the connection; streams used from other loops only touch their buffers under
// the mutex and wake the writer. Wake-ups of waiting streams are collected while the mutex is held and
// sent after it is released, so a waiter resumed at once never finds the mutex taken by its own loop.
// ngtcp2 keeps pointers to stream bytes until the peer acknowledges them, so sent bytes stay in their
// chunk until then.
#include "engine/transport/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/base/stream.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

using SignalPtr = std::shared_ptr<Notifier>;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPacket = 1452;
// These two are ceilings. The windows announced at the start are smaller (see the transport
// parameters in init()), and ngtcp2 may grow them up to here while data flows quickly.
constexpr uint64_t kStreamWindow = 8ULL << 20;
constexpr uint64_t kConnWindow = 24ULL << 20;
// Bytes a stream may queue before its writer waits for the peer to take them.
constexpr uint64_t kSendBuffer = 1ULL << 20;
constexpr size_t kMaxQueuedDatagrams = 1024;

// ngtcp2 wants nanoseconds that never run backwards, so this must stay on the steady clock. The
// writer also turns ngtcp2's expiry times back into Clock time points, which works only because
// both share this clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void fill_random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

SignalPtr make_signal() { return std::make_shared<Notifier>(); }
void fire(const SignalPtr& s) {
  if (s) s->notify();
}

// Credentials are costly to build (the system's roots), so one set serves every connection that trusts
// the same roots. SSL_CERT_FILE names a bundle to trust instead, as it does for the TCP TLS layer.
std::shared_ptr<gnutls_certificate_credentials_st> shared_credentials() {
  // The mutex stays held while the roots load, so of two connections starting together the second
  // waits and then finds the first one's set.
  static std::mutex mu;
  // Held weakly: the credentials go away with the last connection that uses them, and the next
  // connection loads the roots and reads the environment variable again.
  static std::weak_ptr<gnutls_certificate_credentials_st> cached;
  std::lock_guard lock(mu);
  if (auto live = cached.lock()) return live;
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0) return nullptr;
  std::shared_ptr<gnutls_certificate_credentials_st> c(raw, gnutls_certificate_free_credentials);
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle != nullptr && *bundle != '\0') {
    gnutls_certificate_set_x509_trust_file(raw, bundle, GNUTLS_X509_FMT_PEM);
  } else {
    gnutls_certificate_set_x509_system_trust(raw);
  }
  cached = c;
  return c;
}

// QUIC allows TLS 1.3 only. Compatibility mode must be off because QUIC forbids its middlebox
// tricks, such as the dummy change-cipher-spec message.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Session tickets of earlier connections, with the transport parameters the server gave then, for
// 0-RTT. Only in memory; each is used once (a new connection brings a new one), as TLS 1.3 advises.
struct Ticket {
  std::string data;
  ngtcp2_transport_params params{};
};

// One cache serves the whole process under its own mutex. on_ticket() calls put() while it holds a
// connection's mutex, so nothing in here may call back into a connection.
class TicketCache {
 public:
  std::optional<Ticket> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(key);
    if (it == tickets_.end()) return std::nullopt;
    // Looking up and erasing happen under one lock, so two connections starting at once cannot
    // both get the same ticket.
    Ticket t = std::move(it->second);
    tickets_.erase(it);
    return t;
  }
  void put(const std::string& key, Ticket t) {
    std::lock_guard lock(mu_);
    // Only a new key can push an entry out; a fresh ticket for a known key replaces the old one in
    // place. The victim is the first key in map order, not the oldest: with 256 entries stored, a
    // 257th key drops the one that sorts first.
    if (tickets_.size() >= kMaxTickets && tickets_.count(key) == 0) tickets_.erase(tickets_.begin());
    tickets_[key] = std::move(t);
  }

 private:
  static constexpr size_t kMaxTickets = 256;
  std::mutex mu_;
  std::map<std::string, Ticket> tickets_;
};

TicketCache& tickets() {
  static TicketCache cache;
  return cache;
}

// The state of one stream, shared by the QuicStream handle and the connection's stream table, so
// it outlives whichever lets go first. Its fields are read and written under the connection's
// mutex.
struct StreamState {
  int64_t id = -1;
  bool bidi = true;
  bool local = true;
  // Receiving.
  std::string rx;
  // Bytes before this offset were already read, so the unread part is rx.size() - rx_at.
  size_t rx_at = 0;
  // A finished stream reads as 0 bytes, a reset one as an error. read() looks at both only after
  // the buffered bytes are gone.
  bool rx_fin = false;
  bool rx_reset = false;
  // Sending: chunks from `tx_base` on, handed to QUIC up to `tx_sent`, queued up to `tx_end`.
  std::deque<std::string> tx;
  // Stream offsets, not indexes into the deque. With three chunks of 100 bytes, the first
  // acknowledged and half of the third handed over, they are 100, 250 and 300.
  uint64_t tx_base = 0, tx_sent = 0, tx_end = 0;
  // `blocked` means the peer's flow-control window for the stream is used up, which passes.
  // `write_closed` is final: the peer stopped reading or the stream is gone.
  bool fin_queued = false, fin_sent = false, blocked = false, write_closed = false;
  bool closed = false;  // our side let go
  SignalPtr readable, writable;
  // A queued end of stream counts as output even with no bytes left, otherwise a shutdown after
  // the last byte would never be sent.
  [[nodiscard]] bool has_output() const {
    return !write_closed && !blocked && (tx_sent < tx_end || (fin_queued && !fin_sent));
  }
};

class Connection;

// A thin handle that forwards each call to the connection with its stream state. It keeps the
// connection alive, and dropping it closes the stream.
class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~QuicStream() override { close(); }
  task<size_t> read_some(asio::mutable_buffer b) override;
  task<void> write_all(asio::const_buffer b) override;
  void shutdown_write() override;
  void close() override;
  task<void> wait_readable() override;

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<StreamState> s_;
};

// Must live in a shared_ptr, since the coroutines and stream handles take references through
// shared_from_this(). init() comes first, then run_handshake(). The ngtcp2 and GnuTLS callbacks
// run inside calls made with `mu_` held, so they must not lock it: they change state and leave
// wake-ups in `later_`, which flush_later() sends once the mutex is free.
class Connection final : public QuicConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, PacketConnPtr packets, Destination server, QuicClientOptions o)
      : ex_(std::move(ex)), packets_(std::move(packets)), server_(std::move(server)), o_(std::move(o)),
        handshake_(make_signal()), streams_free_(make_signal()) {
    send_rate_ = o_.send_rate;
  }

  ~Connection() override {
    // init() can fail halfway and leave either pointer null. The QUIC state goes first because it
    // refers to the TLS session.
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
  }

  // ---- set-up ----

  Status init() {
    // GnuTLS keeps only a pointer to the credentials, so the member has to hold them until the
    // session is gone.
    creds_ = shared_credentials();
    if (!creds_) return fail("quic: cannot set up TLS credentials");
    // QUIC has no EndOfEarlyData message, so GnuTLS is told not to send or expect one.
    if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return fail("quic: cannot set up TLS");
    if (gnutls_priority_set_direct(session_, kPriority, nullptr) != 0) return fail("quic: TLS priorities refused");
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return fail("quic: cannot set up TLS");
    // ngtcp2's crypto helpers get from the TLS session to the QUIC connection through this
    // reference. verify_pins() and on_ticket() use its user_data to find this object, so it must
    // be in place before the handshake starts.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Connection*>(r->user_data)->conn_; };
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_.get());
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : o_.alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    if (!protos.empty()) {
      // Mandatory means that the handshake fails when the server agrees to none of the offered
      // protocols, rather than going on without one.
      gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    }
    // The server name extension carries DNS names only, so a literal address is not sent. An empty
    // name does not parse as an address either, which is why it is tested separately below.
    boost::system::error_code ec;
    (void)asio::ip::make_address(o_.server_name, ec);
    bool is_ip = !ec;
    if (!o_.server_name.empty() && !is_ip) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, o_.server_name.data(), o_.server_name.size());
    }
    // Three cases: without pins the chain and name are checked; with pins, verify_pins() takes the
    // place of that check, whatever `insecure` says; with `insecure` and no pins no check is
    // installed.
    if (!o_.insecure && o_.certificate_public_key_sha256.empty()) {
      gnutls_session_set_verify_cert(session_, o_.server_name.c_str(), 0);
    } else if (!o_.certificate_public_key_sha256.empty()) {
      gnutls_session_set_verify_function(session_, &Connection::verify_pins);
    }

    // The helpers from ngtcp2_crypto run TLS and packet protection; the lambdas pass events on to
    // this object, which arrives as their last or next-to-last argument. Returning 0 tells ngtcp2
    // to go on.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
      fill_random(cid->data, len);
      cid->datalen = len;
      fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* self) {
      static_cast<Connection*>(self)->on_handshake();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* self, void*) {
      static_cast<Connection*>(self)->on_stream_data(id, flags, data, len);
      return 0;
    };
    // The acknowledged range is passed on as its end offset: offset 1000 with length 500 becomes
    // 1500.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* self, void*) {
      static_cast<Connection*>(self)->on_acked(id, offset + len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* self, void*) {
      static_cast<Connection*>(self)->on_stream_close(id);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* self, void*) {
      static_cast<Connection*>(self)->on_stream_reset(id);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* self, void*) {
      static_cast<Connection*>(self)->on_stop_sending(id);
      return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* self) {
      // The server raised its stream limit, so open() calls waiting for an id may try again.
      static_cast<Connection*>(self)->later_.push_back(static_cast<Connection*>(self)->streams_free_);
      return 0;
    };
    // Both kinds share one signal. A waiter woken for the other kind is refused an id again and
    // goes back to waiting.
    cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* self, void*) {
      static_cast<Connection*>(self)->on_unblocked(id);
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* self) {
      auto* c = static_cast<Connection*>(self);
      // Without a handler datagrams are dropped here; keeping them would grow a list that nobody
      // reads.
      if (c->datagram_handler_) c->datagrams_in_.emplace_back(reinterpret_cast<const char*>(data), len);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_window = kConnWindow;
    settings.max_stream_window = kStreamWindow;
    // ngtcp2 durations are nanoseconds and count() is passed on unscaled, here and for the idle
    // and keep-alive times, so those options must be held in nanoseconds.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(o_.handshake_timeout.count());
    // With an overhead of 8 bytes, for example, QUIC builds packets of at most 1444 bytes and the
    // sealed packet is back at 1452.
    size_t packet = kMaxPacket - (o_.obfuscator ? o_.obfuscator->overhead() : 0);
    settings.max_tx_udp_payload_size = packet;
    settings.no_tx_udp_payload_size_shaping = 1;
    switch (o_.congestion) {
      case CongestionControl::new_reno: settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
      case CongestionControl::cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
      case CongestionControl::bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
      case CongestionControl::bbr2: settings.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Starting windows: 2 MiB for a stream and 8 MiB for the connection. The peer may send this
    // much before read() has to hand out more credit.
    params.initial_max_stream_data_bidi_local = 2ULL << 20;
    params.initial_max_stream_data_bidi_remote = 2ULL << 20;
    params.initial_max_stream_data_uni = 2ULL << 20;
    params.initial_max_data = 8ULL << 20;
    // The server may have 64 streams of each kind open. on_stream_close() grants one more for each
    // of its streams that ends, which keeps the number steady.
    params.initial_max_streams_bidi = 64;
    params.initial_max_streams_uni = 64;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(o_.idle_timeout.count());
    // Zero tells the server that it must not send datagram frames at all.
    params.max_datagram_frame_size = o_.datagrams ? 65535 : 0;

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    fill_random(dcid.data, dcid.datalen);
    scid.datalen = 17;
    fill_random(scid.data, scid.datalen);
    // QUIC sees one fixed path; the real endpoints (several server ports when hopping) live below it.
    std::memset(&local_sa_, 0, sizeof local_sa_);
    local_sa_.sin_family = AF_INET;
    local_sa_.sin_port = htons(1);
    std::memset(&remote_sa_, 0, sizeof remote_sa_);
    remote_sa_.sin_family = AF_INET;
    remote_sa_.sin_port = htons(server_.port);
    // The path only points at the two address members, which is one more reason this object must
    // not move.
    path_.local.addr = reinterpret_cast<sockaddr*>(&local_sa_);
    path_.local.addrlen = sizeof local_sa_;
    path_.remote.addr = reinterpret_cast<sockaddr*>(&remote_sa_);
    path_.remote.addrlen = sizeof remote_sa_;
    path_.user_data = nullptr;
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) return fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    if (o_.zero_rtt) {
      gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                         &Connection::on_ticket);
      // The ticket leaves the cache even if GnuTLS then refuses it. Early data needs both halves:
      // the session to derive keys from and the remembered parameters, which set how many streams
      // and bytes may go before the server answers.
      if (auto t = tickets().take(ticket_key()); t && gnutls_session_set_data(session_, t->data.data(), t->data.size()) == 0) {
        ngtcp2_conn_set_early_remote_transport_params(conn_, &t->params);
        early_ = true;
      }
    }
    if (o_.keep_alive.count() > 0) {
      ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(o_.keep_alive.count()));
    }
    // The send bucket starts empty, and its first refill is counted from here.
    last_refill_ = Clock::now();
    return {};
  }

  task<Status> run_handshake() {
    auto self = shared_from_this();
    // Each coroutine holds a reference of its own, so the connection outlives its callers until
    // these loops end.
    asio::co_spawn(ex_, reader(self), asio::detached);
    asio::co_spawn(ex_, writer(self), asio::detached);
    if (!o_.hop_ports.empty() && o_.hop_interval.count() > 0) asio::co_spawn(ex_, hopper(self), asio::detached);
    // With a ticket the caller gets the connection before the handshake is done, and streams
    // opened now travel as early data. A handshake that fails later shows up in handshake(), in
    // the streams and in the end handler.
    if (early_) co_return Status{};
    co_return co_await handshake();
  }

  // ---- QuicConnection ----

  task<Status> handshake() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Tested before `dead_`, so a connection that was established and has since died still
        // reports success here; its error comes from the next operation.
        if (handshake_done_) co_return Status{};
        if (dead_) co_return fail(error_);
      }
      // The mutex is released before waiting, and the state is tested again after each wake-up,
      // because a wake-up only says that something changed.
      co_await handshake_->wait();
    }
  }

  task<Result<StreamPtr>> open_stream() override { co_return co_await open(true); }
  task<Result<StreamPtr>> open_uni_stream() override { co_return co_await open(false); }

  void on_peer_stream(std::function<void(StreamPtr, bool)> handler) override {
    std::lock_guard lock(mu_);
    peer_stream_handler_ = std::move(handler);
  }

  bool send_datagram(std::string payload) override {
    {
      std::lock_guard lock(mu_);
      // False means that the payload cannot go at all. The limit is 0 until the handshake is done,
      // so any non-empty payload is refused before that.
      if (dead_ || !o_.datagrams || payload.size() > max_datagram_locked()) return false;
      if (datagrams_out_.size() >= kMaxQueuedDatagrams) return true;  // dropped, as the network would
      datagrams_out_.push_back(std::move(payload));
    }
    kick();
    return true;
  }

  [[nodiscard]] size_t max_datagram() const override {
    std::lock_guard lock(mu_);
    return max_datagram_locked();
  }

  void on_datagram(std::function<void(std::string_view)> handler) override {
    std::lock_guard lock(mu_);
    datagram_handler_ = std::move(handler);
  }

  Result<std::string> export_keying_material(std::string_view label, std::string_view context,
                                             size_t length) override {
    std::lock_guard lock(mu_);
    // The exporter secret exists only once the handshake is complete. The lock is needed because
    // packet input works on the same TLS session.
    if (dead_ || !handshake_done_) return fail(error_.empty() ? "quic: not connected" : error_);
    std::string out(length, '\0');
    if (gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(), context.data(), length, out.data()) != 0) {
      return fail("quic: cannot export keying material");
    }
    return out;
  }

  // The handler runs at most once, because flush_later() moves it out before calling it, and it
  // does not run after our own close().
  void on_end(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu_);
    end_handler_ = std::move(handler);
  }

  void set_send_rate(uint64_t rate) override {
    std::lock_guard lock(mu_);
    // Bytes per second, with 0 for no limit. The writer picks the new value up on its next pass.
    send_rate_ = rate;
  }

  [[nodiscard]] bool alive() const override {
    std::lock_guard lock(mu_);
    return !dead_;
  }

  [[nodiscard]] std::string error() const override {
    std::lock_guard lock(mu_);
    return error_;
  }

  // Builds the closing packet, marks the connection dead and leaves sending to the connection's
  // own loop. A second call, or one after a failure, does nothing.
  void close(uint64_t code, std::string reason) override {
    std::string packet;
    {
      std::unique_lock lock(mu_);
      if (dead_) return;
      packet.resize(kMaxPacket);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                           reason.size());
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi;
      // Must come before die_locked(): once the connection is marked dead, the other methods stop
      // using the QUIC state.
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, reinterpret_cast<uint8_t*>(packet.data()),
                                                  packet.size(), &ccerr, now_ts());
      // ngtcp2 may have nothing to write, or may fail. The packet is then empty and only the
      // socket is closed.
      packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
      end_handler_ = nullptr;  // our own close is nobody's news
      die_locked("connection closed");
    }
    flush_later();
    auto self = shared_from_this();
    asio::co_spawn(
        ex_,
        [self, packet = std::move(packet)]() mutable -> task<void> {
          if (!packet.empty()) {
            try {
              co_await self->send_packet(std::move(packet));
            } catch (const std::exception&) {
            }
          }
          // The socket goes on this loop, not with the last holder of the connection.
          if (auto packets = std::exchange(self->packets_, nullptr)) packets->close();
        },
        asio::detached);
  }

  // ---- used by streams ----

  task<size_t> read(const std::shared_ptr<StreamState>& s, asio::mutable_buffer b) {
    // Buffered bytes come first, then a reset, the end of the stream or the connection's error, so
    // data that arrived before the end is still delivered.
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (s->closed) throw boost::system::system_error(asio::error::operation_aborted);
        size_t have = s->rx.size() - s->rx_at;
        if (have > 0) {
          size_t n = std::min(have, b.size());
          std::memcpy(b.data(), s->rx.data() + s->rx_at, n);
          s->rx_at += n;
          // A buffer read to its end is simply emptied. Otherwise the read part is cut off once it
          // passes both 256 KiB and half of the buffer: at 300 KiB read for a 600 KiB buffer, at
          // 256 KiB read for one of 400 KiB.
          if (s->rx_at == s->rx.size()) {
            s->rx.clear();
            s->rx_at = 0;
          } else if (s->rx_at > (256U << 10) && s->rx_at * 2 > s->rx.size()) {
            // Dropping read bytes only once they are most of the buffer keeps the moves linear.
            s->rx.erase(0, s->rx_at);
            s->rx_at = 0;
          }
          // Credit goes back to the server only as the application reads, so a slow reader holds
          // the sender back rather than filling memory.
          if (!dead_ && s->id >= 0) {
            ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
            ngtcp2_conn_extend_max_offset(conn_, n);
          }
          // flush_later() locks the same mutex, which is not recursive. The kick lets the writer
          // send the new window limits.
          lock.unlock();
          flush_later();
          kick();
          co_return n;
        }
        if (s->rx_reset) throw stream_error("quic: the server reset the stream");
        if (s->rx_fin) co_return 0;
        if (dead_) throw stream_error(error_);
      }
      co_await s->readable->wait();
    }
  }

  task<void> wait_readable(const std::shared_ptr<StreamState>& s) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // The end, a reset, a close and a dead connection count as readable too, since the next
        // read reports them without waiting.
        if (s->closed || s->rx.size() > s->rx_at || s->rx_fin || s->rx_reset || dead_) co_return;
      }
      co_await s->readable->wait();
    }
  }

  // Returns once all bytes are queued, not when they are sent or acknowledged. A failure partway
  // can leave the first part queued.
  task<void> write(const std::shared_ptr<StreamState>& s, asio::const_buffer b) {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      bool queued = false;
      {
        std::lock_guard lock(mu_);
        if (s->closed) throw boost::system::system_error(asio::error::operation_aborted);
        if (dead_) throw stream_error(error_);
        if (s->write_closed) throw stream_error("quic: the server stopped reading the stream");
        if (s->fin_queued) throw boost::system::system_error(asio::error::shut_down);
        // Counted from the acknowledged offset, so bytes in flight still take room. With 1,000,000
        // bytes buffered, a write of 100,000 queues 48,576 at once, and the other 51,424 wait for
        // acknowledgements.
        uint64_t buffered = s->tx_end - s->tx_base;
        if (buffered < kSendBuffer) {
          size_t n = std::min<size_t>(left, static_cast<size_t>(kSendBuffer - buffered));
          // Each piece gets a chunk of its own, because ngtcp2 holds pointers into chunks already
          // sent. Appending to an old chunk could move its bytes, whereas adding to or popping the
          // ends of a deque leaves the other elements where they are.
          s->tx.emplace_back(p, n);
          s->tx_end += n;
          p += n;
          left -= n;
          queued = true;
          mark_pending(s);
        }
      }
      if (queued) {
        kick();
        continue;
      }
      co_await s->writable->wait();
    }
  }

  // Queues the end of the stream behind the bytes already waiting. Marking the stream pending
  // makes the writer visit it even if no bytes are left.
  void shutdown(const std::shared_ptr<StreamState>& s) {
    {
      std::lock_guard lock(mu_);
      if (s->fin_queued || s->closed) return;
      s->fin_queued = true;
      mark_pending(s);
    }
    kick();
  }

  void release(const std::shared_ptr<StreamState>& s) {
    {
      std::lock_guard lock(mu_);
      if (s->closed) return;
      // The stream stays in the table until ngtcp2 reports it closed, so bytes queued before a
      // clean shutdown still go out after the handle is gone.
      s->closed = true;
      // A coroutine still waiting in read() or write() wakes up, sees `closed` and throws.
      later_.push_back(s->readable);
      later_.push_back(s->writable);
      // A side we ended cleanly keeps going until the peer has every byte; only a side left open is
      // cut (RESET_STREAM / STOP_SENDING).
      if (!dead_ && s->id >= 0 && streams_.count(s->id) != 0) {
        // A one-way stream has a single usable side: we only write on our own and only read on the
        // server's.
        bool can_write = s->bidi || s->local;
        bool can_read = s->bidi || !s->local;
        if (can_write && !s->fin_queued && !s->write_closed) ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
        if (can_read && !s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
      }
      // Bytes nobody will read still count against the connection's window.
      if (!dead_ && s->rx.size() > s->rx_at) ngtcp2_conn_extend_max_offset(conn_, s->rx.size() - s->rx_at);
      s->rx.clear();
      s->rx_at = 0;
    }
    flush_later();
    kick();
  }

 private:
  // Accepts the server if the SHA-256 of its public key equals one of the pins. GnuTLS calls this
  // during the handshake, and any result other than 0 ends it.
  static int verify_pins(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<Connection*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (certs == nullptr || n == 0) return -1;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t key = nullptr;
    gnutls_datum_t der{nullptr, 0};
    int result = -1;
    // The first certificate is the server's own. The hash covers its encoded public key, not the
    // whole certificate, so a renewed certificate with the same key still matches. The steps stop
    // at the first failure, and the null checks below free only what was made.
    if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_init(&key) == 0 && gnutls_pubkey_import_x509(key, crt, 0) == 0 &&
        gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der) == 0) {
      unsigned char digest[32];
      gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, digest);
      std::string d(reinterpret_cast<char*>(digest), sizeof digest);
      for (const auto& pin : self->o_.certificate_public_key_sha256) {
        if (pin == d) result = 0;
      }
      // Set only when a key was read and matched nothing, so that failure_text() can name this
      // cause in place of a general TLS error.
      if (result != 0) self->pin_mismatch_ = true;
    }
    if (der.data != nullptr) gnutls_free(der.data);
    if (key != nullptr) gnutls_pubkey_deinit(key);
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    return result;
  }

  // Tickets are kept per server and per way of checking it: one from a connection that trusted less
  // must not resume one that verifies more.
  [[nodiscard]] std::string ticket_key() const {
    std::string key = fmt::format("{}|{}|{}|", server_.to_string(), o_.server_name, o_.insecure ? 1 : 0);
    for (const auto& a : o_.alpn) key += a + ",";
    key += "|";
    for (const auto& pin : o_.certificate_public_key_sha256) key += pin;
    return key;
  }

  // A NewSessionTicket arrived (mutex held, within packet input): kept for the next connection.
  static int on_ticket(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<Connection*>(ref->user_data);
    const auto* remote = ngtcp2_conn_get_remote_transport_params(self->conn_);
    gnutls_datum_t data{nullptr, 0};
    // Failing to keep a ticket costs only a later quick start, so each path returns 0 and the
    // connection goes on.
    if (remote == nullptr || gnutls_session_get_data2(session, &data) != 0) return 0;
    Ticket t;
    t.data.assign(reinterpret_cast<const char*>(data.data), data.size);
    gnutls_free(data.data);
    t.params = *remote;
    // Pointers into this connection's memory; 0-RTT needs none of it.
    t.params.version_info = {};
    t.params.version_info_present = 0;
    tickets().put(self->ticket_key(), std::move(t));
    return 0;
  }

  [[nodiscard]] size_t max_datagram_locked() const {
    if (conn_ == nullptr || !handshake_done_) return 0;
    const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
    // A packet's headers, tags and the frame's own header take about 60 bytes.
    size_t packet = kMaxPacket - (o_.obfuscator ? o_.obfuscator->overhead() : 0) - 64;
    return std::min<size_t>(packet, static_cast<size_t>(remote->max_datagram_frame_size) - 4);
  }

  task<Result<StreamPtr>> open(bool bidi) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (dead_) co_return fail(error_);
        int64_t id = -1;
        // ngtcp2 refuses an id while the server's stream limit is reached. That is the one error
        // worth waiting out; the others are returned.
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == 0) {
          auto s = std::make_shared<StreamState>();
          s->id = id;
          s->bidi = bidi;
          s->readable = make_signal();
          s->writable = make_signal();
          // The stream enters the table under the same lock that got its id, so the first incoming
          // bytes find it.
          streams_[id] = s;
          co_return StreamPtr(std::make_unique<QuicStream>(shared_from_this(), s));
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
      }
      co_await streams_free_->wait();
    }
  }

  // Keeps each id in the queue at most once, so a stream written to many times gets no more turns
  // than the others.
  void mark_pending(const std::shared_ptr<StreamState>& s) {
    if (std::find(pending_.begin(), pending_.end(), s->id) == pending_.end()) pending_.push_back(s->id);
  }

  std::shared_ptr<StreamState> find(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void on_handshake() {
    handshake_done_ = true;
    later_.push_back(handshake_);
    // The missing flag tells that the server did not take the early data. This must happen before
    // the writer runs again, as the ids in use until now are void.
    if (early_ && (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) == 0) resend_early();
  }

  // The server refused our early data (or it never went): QUIC forgets the streams opened meanwhile, so
  // each gets a new id and its bytes go again from the start. None of them was acknowledged, since
  // nothing early was read.
  void resend_early() {
    std::vector<std::shared_ptr<StreamState>> early;
    // The map runs by ascending id, so streams of one kind get their new ids in the order in which
    // they were opened. Those released without a clean end were cut on purpose and are left out.
    for (auto& [id, s] : streams_) {
      if (s->local && !(s->closed && !s->fin_queued)) early.push_back(s);
    }
    // ngtcp2 reports each dropped stream through on_stream_close(), which would throw away the
    // very bytes that must be sent again. The flag makes it return at once.
    forgetting_ = true;
    int rv = ngtcp2_conn_early_data_rejected(conn_);
    forgetting_ = false;
    streams_.clear();
    pending_.clear();
    if (rv != 0) {
      die_locked(fmt::format("quic: {}", ngtcp2_strerror(rv)));
      return;
    }
    for (auto& s : early) {
      int64_t id = -1;
      rv = s->bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      // A stream can start over only if it gets a new id and still holds its bytes from offset 0.
      // Otherwise it ends in both directions, and its reader and writer are woken to learn that.
      if (rv != 0 || s->tx_base != 0) {
        s->rx_reset = true;
        s->write_closed = true;
        later_.push_back(s->readable);
        later_.push_back(s->writable);
        continue;
      }
      // The handles share this state, so they follow to the new id without noticing. `tx_end`
      // stays, so everything queued counts as unsent again.
      s->id = id;
      s->tx_sent = 0;
      s->fin_sent = false;
      s->blocked = false;
      streams_[id] = s;
      mark_pending(s);
    }
  }

  void on_stream_data(int64_t id, uint32_t flags, const uint8_t* data, size_t len) {
    auto s = find(id);
    if (!s) {
      bool local = (id & 1) == 0;  // client-initiated ids are even
      if (local) return;           // a stream of ours we already forgot
      s = std::make_shared<StreamState>();
      s->id = id;
      s->local = false;
      // The second bit marks one-way streams: from the server, id 5 is two-way and id 7 is
      // one-way.
      s->bidi = (id & 2) == 0;
      s->readable = make_signal();
      s->writable = make_signal();
      streams_[id] = s;
      if (peer_stream_handler_) {
        // The handler cannot run here, under the mutex. flush_later() hands the stream over, and
        // bytes arriving until then wait in `rx`.
        new_peer_streams_.push_back(s);
      } else {
        s->closed = true;  // nobody reads it: its bytes are dropped as they come
      }
    }
    if (s->closed) {
      // Dropped bytes are credited at once, since no read() will do it and the server would
      // otherwise run out of window.
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
    } else {
      s->rx.append(reinterpret_cast<const char*>(data), len);
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
    later_.push_back(s->readable);
  }

  void on_acked(int64_t id, uint64_t upto) {
    auto s = find(id);
    if (!s) return;
    // Only whole chunks are let go. With chunks of 100 and 200 bytes and 250 acknowledged, the
    // first goes and the base becomes 100; the second stays until 300, as ngtcp2 may still need
    // its tail.
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= upto) {
      s->tx_base += s->tx.front().size();
      s->tx.pop_front();
    }
    later_.push_back(s->writable);
  }

  void on_stream_close(int64_t id) {
    if (forgetting_) return;  // early streams dropped for a resend keep their state
    // The server may open another in place of each of its streams that ends.
    if ((id & 1) != 0) {
      if ((id & 2) != 0) {
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
      } else {
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
      }
    }
    auto s = find(id);
    if (!s) return;
    // A stream that closes before its end arrived was cut off, and its reader must not take that
    // for a normal end.
    if (!s->rx_fin) s->rx_reset = true;
    s->write_closed = true;
    // ngtcp2 no longer refers to the bytes of a closed stream, so they can go without an
    // acknowledgement.
    s->tx.clear();
    s->tx_base = s->tx_end;
    later_.push_back(s->readable);
    later_.push_back(s->writable);
    // Only the table forgets the stream. A handle still holds the state and can read what is left
    // in `rx`.
    streams_.erase(id);
  }

  void on_stream_reset(int64_t id) {
    auto s = find(id);
    if (!s) return;
    s->rx_reset = true;
    later_.push_back(s->readable);
  }

  void on_stop_sending(int64_t id) {
    auto s = find(id);
    if (!s) return;
    s->write_closed = true;
    later_.push_back(s->writable);
  }

  void on_unblocked(int64_t id) {
    auto s = find(id);
    // Only a stream that ran out of window needs to be queued again here; the others are in the
    // queue already or have nothing to send.
    if (!s || !s->blocked) return;
    s->blocked = false;
    mark_pending(s);
  }

  // Ends the connection (mutex held): everyone waiting learns why.
  void die_locked(std::string why) {
    // The first cause wins. Later failures are mostly results of it and must not replace the text
    // that callers see.
    if (dead_) return;
    dead_ = true;
    error_ = std::move(why);
    later_.push_back(handshake_);
    later_.push_back(streams_free_);
    for (auto& [id, s] : streams_) {
      later_.push_back(s->readable);
      later_.push_back(s->writable);
    }
  }

  // Why ngtcp2 gave up, in words.
  std::string failure_text(int rv) {
    // Tested first, because ngtcp2 reports a refused pin only as a general TLS failure.
    if (pin_mismatch_) return "tls handshake: the server's public key matches no pinned key";
    if (rv == NGTCP2_ERR_CRYPTO) {
      unsigned status = gnutls_session_get_verify_cert_status(session_);
      if (status != 0) {
        gnutls_datum_t out{nullptr, 0};
        std::string text = "certificate verify failed";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
          text = fmt::format("certificate verify failed: {}", std::string_view(reinterpret_cast<char*>(out.data), out.size));
          gnutls_free(out.data);
        }
        return "tls handshake: " + text;
      }
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      return fmt::format("tls handshake: {}", name != nullptr ? name : "failed");
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return "quic: the handshake timed out";
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return "quic: the connection was idle too long";
    if (rv == NGTCP2_ERR_DRAINING) return peer_close_text();
    return fmt::format("quic: {}", ngtcp2_strerror(rv));
  }

  std::string peer_close_text() {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    // QUIC carries TLS alerts as transport errors 0x100 to 0x1ff with the alert in the low byte:
    // 0x128 is alert 40, a handshake failure.
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && e.error_code >= 0x100 &&
        e.error_code < 0x200) {
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(e.error_code - 0x100));
      return fmt::format("tls handshake: the server sent alert: {}", name != nullptr ? name : "unknown");
    }
    if (reason.empty()) return fmt::format("quic: the server closed the connection (code {:#x})", e.error_code);
    return fmt::format("quic: the server closed the connection (code {:#x}): {}", e.error_code, reason);
  }

  // Sends wake-ups collected under the mutex and hands out streams the peer opened.
  void flush_later() {
    // Call this without the mutex. Everything is swapped or copied out under the lock and used
    // after it, so a handler may call back into the connection, for example to open a stream.
    std::vector<SignalPtr> signals;
    std::vector<std::shared_ptr<StreamState>> fresh;
    std::vector<std::string> datagrams;
    std::function<void(StreamPtr, bool)> stream_handler;
    std::function<void(std::string_view)> datagram_handler;
    std::function<void(const std::string&)> ended;
    std::string why;
    {
      std::lock_guard lock(mu_);
      if (dead_ && end_handler_) {
        // Moving the handler out makes its call happen once, even if the reader and the writer
        // both get here after the connection died.
        ended = std::move(end_handler_);
        end_handler_ = nullptr;
        why = error_;
      }
      signals.swap(later_);
      fresh.swap(new_peer_streams_);
      datagrams.swap(datagrams_in_);
      stream_handler = peer_stream_handler_;
      datagram_handler = datagram_handler_;
    }
    for (auto& s : signals) fire(s);
    for (auto& s : fresh) {
      if (stream_handler) stream_handler(std::make_unique<QuicStream>(shared_from_this(), s), s->bidi);
    }
    if (datagram_handler) {
      for (const auto& d : datagrams) datagram_handler(d);
    }
    if (ended) ended(why);
  }

  void kick() {
    // Asks the writer for another pass, from any thread. The flag serves a writer that is awake,
    // which checks it before it sleeps; the posted task wakes one that sleeps. The timer is
    // touched only on the connection's loop.
    kicked_.store(true);
    // Many kicks in a row share one posted task. It clears the mark before it cancels the timer,
    // so a later kick posts again.
    if (!kick_posted_.exchange(true)) {
      asio::post(ex_, [self = shared_from_this()] {
        self->kick_posted_.store(false);
        if (self->sleeping_ != nullptr) self->sleeping_->cancel();
      });
    }
  }

  // The server port packets go to now (it moves when hopping).
  [[nodiscard]] Destination destination() const {
    Destination to = server_;
    // The index only grows and is wrapped here: with three ports, index 5 gives the third one.
    if (!o_.hop_ports.empty()) to.port = o_.hop_ports[hop_index_.load() % o_.hop_ports.size()];
    return to;
  }

  task<void> send_packet(std::string packet) {
    if (o_.obfuscator) o_.obfuscator->seal(packet);
    // The local copy keeps the socket object alive during the send, even if the writer lets go of
    // its own meanwhile.
    auto packets = packets_;
    if (!packets) throw boost::system::system_error(asio::error::operation_aborted);
    co_await packets->send(asio::buffer(packet), destination());
  }

  static task<void> reader(std::shared_ptr<Connection> self) {
    // Receives until the socket fails or the connection is dead. A socket error ends the
    // connection, and its text becomes the error that streams report.
    auto packets = self->packets_;
    if (!packets) co_return;
    // Everything that arrived since the last wake-up goes through QUIC under one hold of the mutex, and
    // the writer is woken once for it.
    constexpr size_t kBatch = 64, kRoom = 2048;
    // One block of 64 slots of 2048 bytes, 128 KiB in all, reused for each batch. The datagram
    // entries point into it, so it must not be resized.
    std::vector<char> room(kBatch * kRoom);
    std::vector<Datagram> got(kBatch);
    for (size_t i = 0; i < kBatch; ++i) got[i].buffer = asio::buffer(room.data() + i * kRoom, kRoom);
    std::string opened;
    for (;;) {
      size_t count = 0;
      try {
        count = co_await packets->receive_batch(got);
      } catch (const std::exception& e) {
        {
          std::lock_guard lock(self->mu_);
          self->die_locked(fmt::format("quic: {}", error_text(e)));
        }
        self->flush_later();
        self->kick();
        co_return;
      }
      {
        std::lock_guard lock(self->mu_);
        if (self->dead_) break;
        ngtcp2_tstamp ts = now_ts();
        // A packet can end the connection, so `dead_` is checked before each one and the rest of
        // the batch is skipped.
        for (size_t i = 0; i < count && !self->dead_; ++i) {
          const auto* data = static_cast<const uint8_t*>(got[i].buffer.data());
          size_t n = got[i].size;
          if (self->o_.obfuscator) {
            opened.assign(reinterpret_cast<const char*>(data), n);
            if (!self->o_.obfuscator->open(opened)) continue;
            data = reinterpret_cast<const uint8_t*>(opened.data());
            n = opened.size();
          }
          ngtcp2_pkt_info pi{};
          int rv = ngtcp2_conn_read_pkt(self->conn_, &self->path_, &pi, data, n, ts);
          if (rv != 0) self->die_locked(self->failure_text(rv));
        }
      }
      self->flush_later();
      self->kick();
    }
    self->flush_later();
  }

  // Produces the next packet into `out` (mutex held); 0 when there is nothing to send now.
  ngtcp2_ssize produce(uint8_t* out, size_t cap, ngtcp2_tstamp ts, bool may_send_data) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // With the MORE flags ngtcp2 may answer WRITE_MORE: the frame is in, but the packet has room
    // left. The loop then offers the next frame with the same buffer and time, and the packet is
    // finished by a call that returns a size, at the latest the one without a stream below.
    for (;;) {
      if (may_send_data && !datagrams_out_.empty()) {
        int accepted = 0;
        ngtcp2_vec v{reinterpret_cast<uint8_t*>(datagrams_out_.front().data()), datagrams_out_.front().size()};
        auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out, cap, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
        // An accepted datagram is already copied into the packet, so it can go. One that was not
        // accepted stays at the front for the next packet.
        if (accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_out_.pop_front();
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) continue;  // too large for any packet: dropped
        return n;
      }
      std::shared_ptr<StreamState> s;
      // Ids can go stale while queued: the stream was closed, is blocked or was already emptied.
      // They are dropped here rather than searched for when that happens.
      while (may_send_data && !pending_.empty()) {
        auto cand = find(pending_.front());
        if (cand && cand->has_output()) {
          s = cand;
          break;
        }
        pending_.pop_front();
      }
      // Reached when no stream may send. It still lets ngtcp2 send what it owes by itself, such as
      // acknowledgements and handshake data, even when the rate limit holds back application data.
      if (!s) return ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, cap, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                               -1, nullptr, 0, ts);
      ngtcp2_vec vecs[16];
      size_t count = 0;
      // Finds the unsent part of the chunks. With a base of 100, chunks of 50 and 80 and 120 sent,
      // the first chunk skips 20 bytes and gives 30, the second gives all 80.
      uint64_t at = s->tx_base;
      for (auto& chunk : s->tx) {
        uint64_t end = at + chunk.size();
        if (end > s->tx_sent && count < 16) {
          size_t skip = static_cast<size_t>(s->tx_sent > at ? s->tx_sent - at : 0);
          vecs[count++] = {reinterpret_cast<uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
        }
        at = end;
      }
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      bool all = count == 0 || at == s->tx_end;
      if (s->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize used = -1;
      auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, cap, &used, flags, s->id, vecs, count, ts);
      // Stays -1 when ngtcp2 took nothing from the stream. 0 is a real result: an end of stream
      // without bytes.
      if (used >= 0) {
        s->tx_sent += static_cast<uint64_t>(used);
        if (s->fin_queued && s->tx_sent == s->tx_end && all) s->fin_sent = true;
      }
      // Round robin: the stream goes to the back while it has more.
      pending_.pop_front();
      if (s->has_output()) pending_.push_back(s->id);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The stream leaves the rotation until on_unblocked() hears that the server raised its
        // limit.
        s->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->write_closed = true;
        later_.push_back(s->writable);
        continue;
      }
      return n;
    }
  }

  static task<void> writer(std::shared_ptr<Connection> self) {
    // The timer lives here, on the connection's loop, so the connection itself holds no I/O object of
    // a loop that may end before it.
    asio::steady_timer timer(self->ex_);
    auto packets = self->packets_;
    if (!packets) co_return;
    // Also when the loop ends first and drops this frame: waiters held by the connection are let go
    // (each holds the connection back, a circle nothing else would break).
    struct Ending {
      Connection* c;
      ~Ending() {
        {
          std::lock_guard lock(c->mu_);
          // On a normal exit the handler has already run, in the flush after the loop. What is
          // still set here belongs to a loop being torn down, where it must not be called any
          // more.
          c->end_handler_ = nullptr;
          c->die_locked("quic: the event loop ended");
        }
        c->flush_later();
      }
    } ending{self.get()};
    // Packets of one wake-up are written back to back into one buffer and leave in one batch.
    constexpr size_t kBatch = 64;
    size_t room = kMaxPacket + (self->o_.obfuscator ? self->o_.obfuscator->overhead() : 0);
    // Each packet has a fixed slot, and `batch` points into these slots, so the buffer must keep
    // its size.
    std::vector<uint8_t> out(kBatch * room);
    std::vector<asio::const_buffer> batch;
    std::vector<std::string> sealed;
    for (;;) {
      // Cleared before the state is looked at. A kick that comes during the pass sets it again,
      // and the check before sleeping sees it.
      self->kicked_.store(false);
      Clock::time_point wake;
      {
        std::lock_guard lock(self->mu_);
        if (self->dead_) break;
        ngtcp2_tstamp ts = now_ts();
        // Runs the timers that are due, such as loss detection, delayed acknowledgements and the
        // handshake and idle limits. The last two surface here as errors.
        if (ngtcp2_conn_get_expiry(self->conn_) <= ts) {
          int rv = ngtcp2_conn_handle_expiry(self->conn_, ts);
          if (rv != 0) self->die_locked(self->failure_text(rv));
        }
        // The rate our sending is held to, as a bucket refilled by the clock.
        auto t = Clock::now();
        if (self->send_rate_ > 0) {
          double secs = std::chrono::duration<double>(t - self->last_refill_).count();
          // At 1,000,000 bytes per second, 10 ms add 10,000 bytes. The cap is a tenth of a second
          // plus 65536, here 165,536, so an idle time cannot build up a large burst.
          self->tokens_ = std::min(self->tokens_ + secs * static_cast<double>(self->send_rate_),
                                   static_cast<double>(self->send_rate_) / 10 + 65536);
        }
        self->last_refill_ = t;
        while (!self->dead_ && batch.size() < kBatch) {
          // A positive balance is enough for a whole packet, so the balance may fall below zero.
          // The debt is paid off before more data goes.
          bool may = self->send_rate_ == 0 || self->tokens_ > 0;
          uint8_t* at = out.data() + batch.size() * room;
          auto n = self->produce(at, kMaxPacket, ts, may);
          if (n < 0) {
            self->die_locked(self->failure_text(static_cast<int>(n)));
            break;
          }
          if (n == 0) break;
          if (self->send_rate_ > 0) self->tokens_ -= static_cast<double>(n);
          batch.emplace_back(at, static_cast<size_t>(n));
        }
        if (!self->dead_) {
          // Tells ngtcp2 that a burst was just sent, so the expiry read next includes its pacing.
          ngtcp2_conn_update_pkt_tx_time(self->conn_, ts);
          ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(self->conn_);
          ngtcp2_tstamp now = now_ts();
          // With no timer set ngtcp2 returns a huge value that would not fit a signed duration, so
          // the sleep is capped at one hour.
          auto delay = std::chrono::nanoseconds(exp > now ? static_cast<int64_t>(std::min<ngtcp2_tstamp>(exp - now, 3600'000'000'000ULL)) : 0);
          if (self->send_rate_ > 0 && self->tokens_ <= 0 && !self->pending_.empty()) {
            // The time until the balance is positive again, plus 1 ms so that a balance of exactly
            // 0 also gets there. At 1,000,000 bytes per second a debt of 1,000 gives 2 ms.
            auto refill = std::chrono::nanoseconds(static_cast<int64_t>(-self->tokens_ / static_cast<double>(self->send_rate_) * 1e9) + 1'000'000);
            delay = std::min(delay, refill);
          }
          wake = Clock::now() + delay;
        }
      }
      self->flush_later();
      if (!batch.empty()) {
        if (self->o_.obfuscator) {
          // Sealing can lengthen a packet, so each gets a string of its own. The strings live
          // outside the loop because the send reads from them while this coroutine is suspended.
          sealed.resize(batch.size());
          for (size_t i = 0; i < batch.size(); ++i) {
            sealed[i].assign(static_cast<const char*>(batch[i].data()), batch[i].size());
            self->o_.obfuscator->seal(sealed[i]);
            batch[i] = asio::buffer(sealed[i]);
          }
        }
        try {
          co_await packets->send_batch(batch, self->destination());
        } catch (const std::exception&) {
          // A lost packet is QUIC's to recover; a socket gone for good shows in the reader.
        }
      }
      bool sent = !batch.empty();
      batch.clear();
      {
        std::lock_guard lock(self->mu_);
        // The connection may have died in this pass or during the send. `wake` is set only on a
        // live pass, so it must not be used past this point otherwise.
        if (self->dead_) break;
      }
      // After a send there may be more to write than one batch held, so the writer sleeps only
      // after a pass that produced nothing.
      if (sent || self->kicked_.load()) continue;
      timer.expires_at(wake);
      boost::system::error_code ec;
      // Set only around the wait, and nothing suspends between the check above and here, so a
      // posted wake-up runs either before that check or once the timer is waiting.
      self->sleeping_ = &timer;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      self->sleeping_ = nullptr;
    }
    self->sleeping_ = nullptr;
    self->flush_later();
    packets->close();
    self->packets_.reset();
  }

  static task<void> hopper(std::shared_ptr<Connection> self) {
    asio::steady_timer t(self->ex_);
    for (;;) {
      t.expires_after(self->o_.hop_interval);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Looks only once per interval, so this coroutine can keep a dead connection in memory for
      // up to one more interval.
      if (!self->alive()) co_return;
      uint8_t r = 0;
      fill_random(&r, 1);
      // Moves on by a random 1 to the number of ports: with 4 ports and a random byte of 6, the
      // step is 1 + 6 % 4 = 3.
      self->hop_index_.fetch_add(1 + r % std::max<size_t>(1, self->o_.hop_ports.size()));
    }
  }

  friend class QuicStream;

  asio::any_io_executor ex_;
  std::shared_ptr<PacketConn> packets_;
  Destination server_;
  QuicClientOptions o_;
  asio::steady_timer* sleeping_ = nullptr;  // the writer's timer while it sleeps (its loop only)
  SignalPtr handshake_, streams_free_;
  std::shared_ptr<gnutls_certificate_credentials_st> creds_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_in local_sa_{}, remote_sa_{};
  ngtcp2_path path_{};

  // Once the connection runs, this guards the fields below down to the atomics, and also the calls
  // into `conn_` and `session_`. The socket and the sleeping timer above belong to the
  // connection's loop instead.
  mutable std::mutex mu_;
  bool handshake_done_ = false;
  bool early_ = false;       // resumed with a ticket: streams may carry 0-RTT data
  bool forgetting_ = false;  // QUIC is dropping the streams of refused early data
  bool dead_ = false;
  bool pin_mismatch_ = false;
  std::string error_;
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<int64_t> pending_;
  std::deque<std::string> datagrams_out_;
  std::vector<std::string> datagrams_in_;
  std::vector<SignalPtr> later_;
  std::vector<std::shared_ptr<StreamState>> new_peer_streams_;
  std::function<void(StreamPtr, bool)> peer_stream_handler_;
  std::function<void(std::string_view)> datagram_handler_;
  std::function<void(const std::string&)> end_handler_;
  uint64_t send_rate_ = 0;
  // Bytes that may still be sent under the rate limit; negative after a packet larger than the
  // balance.
  double tokens_ = 0;
  Clock::time_point last_refill_;
  std::atomic<bool> kicked_{false}, kick_posted_{false};
  std::atomic<size_t> hop_index_{0};
};

task<size_t> QuicStream::read_some(asio::mutable_buffer b) { co_return co_await c_->read(s_, b); }
task<void> QuicStream::write_all(asio::const_buffer b) { co_await c_->write(s_, b); }
void QuicStream::shutdown_write() { c_->shutdown(s_); }
void QuicStream::close() { c_->release(s_); }
task<void> QuicStream::wait_readable() { co_await c_->wait_readable(s_); }

}  // namespace

std::optional<CongestionControl> parse_congestion_control(std::string_view name) {
  if (name == "cubic") return CongestionControl::cubic;
  if (name == "new_reno" || name == "newreno" || name == "reno") return CongestionControl::new_reno;
  if (name == "bbr") return CongestionControl::bbr;
  if (name == "bbr2" || name == "bbrv2") return CongestionControl::bbr2;
  return std::nullopt;
}

// Turns the TLS section into QUIC settings. Without one, the fallback name and default protocols
// apply and the certificate is verified; a name or protocol list given there replaces the default.
Result<QuicClientOptions> quic_options_from_tls(const std::optional<TlsOptions>& tls, const std::string& fallback_name,
                                                std::vector<std::string> default_alpn) {
  QuicClientOptions o;
  o.server_name = fallback_name;
  o.alpn = std::move(default_alpn);
  if (!tls) return o;
  if (tls->reality) return fail("tls.reality: not supported over QUIC");
  if (!tls->server_name.empty()) o.server_name = tls->server_name;
  if (!tls->alpn.empty()) o.alpn = tls->alpn;
  o.insecure = tls->insecure;
  // A minimum of "1.2" alone passes, since 1.3 is still allowed; a maximum of "1.2" is refused.
  if ((!tls->min_version.empty() && tls->min_version != "1.3") ||
      (!tls->max_version.empty() && tls->max_version != "1.3")) {
    // QUIC runs TLS 1.3 only; bounds that leave it in are fine.
    if (!tls->max_version.empty() && tls->max_version != "1.3") return fail("tls.max_version: QUIC needs TLS 1.3");
  }
  for (const auto& pin : tls->certificate_public_key_sha256) {
    auto raw = base64_decode(pin);
    // A digest of another length could not match any key, so it is refused here rather than at the
    // first handshake. The raw bytes are stored because verify_pins() compares raw digests.
    if (!raw || raw->size() != 32) {
      return fail(fmt::format("tls.certificate_public_key_sha256: not a base64 SHA-256 digest: \"{}\"", pin));
    }
    o.certificate_public_key_sha256.push_back(std::move(*raw));
  }
  return o;
}

task<Result<std::shared_ptr<QuicConnection>>> QuicConnection::connect(PacketConnPtr packets, Destination server,
                                                                      QuicClientOptions options) {
  // The caller's executor becomes the connection's loop, on which its reader, writer and timers
  // run from now on.
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(ex, std::move(packets), std::move(server), std::move(options));
  if (auto st = c->init(); !st) co_return std::move(st).take_error();
  auto st = co_await c->run_handshake();
  if (!st) {
    c->close(0, {});
    co_return std::move(st).take_error();
  }
  co_return std::shared_ptr<QuicConnection>(c);
}

void Notifier::notify() {
  std::vector<Waiting> woken;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      // With nobody waiting, the next wait() returns at once. This is a flag, not a count: five
      // early notifications give one wake-up, so waiters must test their condition again
      // themselves.
      pending_ = true;
      return;
    }
    woken.swap(waiters_);
  }
  // Handlers are posted to each waiter's own executor and not run here, so a waiter resumes on its
  // own loop and not inside the notifying call.
  for (auto& w : woken) asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}

task<void> Notifier::wait() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ex](auto handler) {
        // Testing the flag and joining the list happen under one lock, so a notification cannot
        // slip in between and be missed.
        std::unique_lock lock(mu_);
        if (pending_) {
          pending_ = false;
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        waiters_.push_back({ex, asio::any_completion_handler<void()>(std::move(handler))});
      },
      asio::use_awaitable);
}

// The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes, high byte first. 300 is
// 0x012C and becomes 0x41 0x2C.
void write_quic_varint(std::string& out, uint64_t v) {
  if (v < 64) {
    out += static_cast<char>(v);
  } else if (v < 16384) {
    out += static_cast<char>(0x40 | (v >> 8));
    out += static_cast<char>(v & 0xFF);
  } else if (v < (1ULL << 30)) {
    out += static_cast<char>(0x80 | (v >> 24));
    for (int i = 2; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  } else {
    // Only 62 bits fit, so `v` must be below 2^62. The mask keeps the value from spilling into the
    // length bits.
    out += static_cast<char>(0xC0 | ((v >> 56) & 0x3F));
    for (int i = 6; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

// Returns how many bytes the number took, or 0 when the input ends too early, in which case `v` is
// left untouched.
size_t read_quic_varint(std::string_view in, size_t at, uint64_t& v) {
  if (at >= in.size()) return 0;
  auto first = static_cast<uint8_t>(in[at]);
  // For 0x41 0x2C the top bits are 1, so the length is 2; the low six bits give 1, and 1 * 256 +
  // 0x2C is 300. Longer forms than needed are accepted: 0x40 0x05 reads as 5.
  size_t len = size_t{1} << (first >> 6);
  if (in.size() - at < len) return 0;
  v = first & 0x3F;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return len;
}

}  // namespace zv::engine
