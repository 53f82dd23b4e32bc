// One thread runs everything (Asio), so no state here needs a lock except the counters tests read.
#include "quic_server.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <boost/asio.hpp>

namespace zv::test::quic {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Every time handed to ngtcp2 comes from this clock, and arm compares ngtcp2's expiry against it.
// The steady clock never runs backwards; mixing in another clock would break loss timers and the
// idle timeout.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// QUIC's variable-length integer: the top two bits of the first byte give the length. Only the 1,
// 2 and 4 byte forms are written, so v must stay below 2^30. Example: 1200 is 0x4B0, which becomes
// 0x44 0xB0.
void put_varint(std::string& out, uint64_t v) {
  if (v < 64) {
    out += static_cast<char>(v);
  } else if (v < 16384) {
    out += static_cast<char>(0x40 | (v >> 8));
    out += static_cast<char>(v & 0xFF);
  } else {
    out += static_cast<char>(0x80 | (v >> 24));
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
}

// Bytes used, 0 when incomplete.
size_t get_varint(const std::string& in, size_t at, uint64_t& v) {
  // An incomplete integer leaves v untouched, and callers take the 0 as "wait for more bytes" or
  // "malformed", depending on whether the input can still grow.
  if (at >= in.size()) return 0;
  // The prefix 0 to 3 maps to 1, 2, 4 or 8 bytes, so the 8-byte form is understood here although
  // put_varint does not write it.
  size_t len = size_t{1} << (static_cast<uint8_t>(in[at]) >> 6);
  if (in.size() - at < len) return 0;
  // The length bits are masked off before the rest is shifted in: 0x44 0xB0 starts as 4, then 4 *
  // 256 + 0xB0 = 1200.
  v = static_cast<uint8_t>(in[at]) & 0x3F;
  for (size_t i = 1; i < len; ++i) v = v << 8 | static_cast<uint8_t>(in[at + i]);
  return len;
}

// hysteria's obfuscation: XOR with SHA-256(password || 16-byte salt).
void xor_sha256(std::string& p, const std::string& password, const unsigned char* salt) {
  // XOR undoes itself, so receive and flush call the same function to unmask and to mask. `p` must
  // not contain the salt: it travels in the clear ahead of the packet. The 32-byte key repeats
  // over longer packets.
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha256_update(&st, salt, 16);
  unsigned char key[32];
  crypto_hash_sha256_final(&st, key);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 32]);
}

// Big-endian, and only the low 16 bits are kept, so callers must pass values up to 65535.
void put_u16(std::string& out, size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Reads `bytes` (at most 8) big-endian bytes with no bounds check: callers compare the size of
// `in` first. The cast to uint8_t keeps bytes of 0x80 and up from being sign-extended over the
// higher ones.
uint64_t get_be(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(k)]);
  return v;
}

// Same scheme as xor_sha256 but keyed with an unkeyed 32-byte BLAKE2b hash of the password
// followed by an 8-byte salt. One function serves both directions, and the salt itself must
// already be cut off or not yet prepended.
void salamander(std::string& p, const std::string& password, const unsigned char* salt) {
  std::string input = password + std::string(reinterpret_cast<const char*>(salt), 8);
  unsigned char key[32];
  crypto_generichash(key, 32, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 32]);
}

bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
  // Splitting at the last colon keeps IPv6 hosts whole as long as they are bracketed: "[::1]:53"
  // gives host "::1" and port 53. Without a colon both outputs stay as they were.
  auto c = text.rfind(':');
  if (c == std::string::npos) return false;
  host = text.substr(0, c);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  port = static_cast<uint16_t>(std::atoi(text.c_str() + c + 1));
  return true;
}

// tuic's address: type (0xff none, 0 domain, 1 IPv4, 2 IPv6), the address, then the port. Bytes used,
// 0 when incomplete; `host` stays empty for "none".
size_t tuic_addr(const std::string& in, size_t at, std::string& host, uint16_t& port) {
  if (at >= in.size()) return 0;
  auto type = static_cast<uint8_t>(in[at]);
  size_t len = 0, skip = 1;
  // "None" is the type byte alone: no address and no port follow, so only one byte is used.
  if (type == 0xff) return 1;
  if (type == 0) {
    if (at + 1 >= in.size()) return 0;
    // A domain carries its own length byte, so the fixed part grows to two bytes. An empty name
    // also leaves `host` empty, which callers treat as no destination.
    len = static_cast<uint8_t>(in[at + 1]);
    skip = 2;
  } else {
    len = type == 1 ? 4 : 16;
  }
  // The 2 is the port. An IPv4 address therefore needs 1 + 4 + 2 = 7 bytes and a 9-letter domain 2
  // + 9 + 2 = 13.
  if (in.size() < at + skip + len + 2) return 0;
  std::string raw = in.substr(at + skip, len);
  if (type == 0) {
    host = raw;
  } else if (type == 1) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), raw.data(), 4);
    host = asio::ip::address_v4(b).to_string();
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), raw.data(), 16);
    host = asio::ip::address_v6(b).to_string();
  }
  port = static_cast<uint16_t>(static_cast<uint8_t>(in[at + skip + len]) << 8 | static_cast<uint8_t>(in[at + skip + len + 1]));
  return skip + len + 2;
}

// Writes the form tuic_addr reads, for numeric addresses only: 7 bytes for IPv4, 19 for IPv6.
// udp_back subtracts this size when it works out how much payload fits.
void put_tuic_addr(std::string& out, const udp::endpoint& e) {
  if (e.address().is_v4()) {
    out += '\x01';
    auto b = e.address().to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out += '\x02';
    auto b = e.address().to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  out += static_cast<char>(e.port() >> 8);
  out += static_cast<char>(e.port() & 0xFF);
}

// QPACK header blocks with no dynamic table, as both sides of our HTTP/3 use them.
std::map<std::string, std::string> qpack_decode(std::string_view block, int64_t stream) {
  std::map<std::string, std::string> h;
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* dec = nullptr;
  nghttp3_qpack_stream_context* sc = nullptr;
  // Zero table capacity and zero blocked streams mean a block can be decoded alone, without the
  // peer's QPACK encoder stream; on_stream_data can therefore ignore those streams.
  nghttp3_qpack_decoder_new(&dec, 0, 0, mem);
  nghttp3_qpack_stream_context_new(&sc, stream, mem);
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // The final argument says the whole block is present. Each call yields at most one field, so
    // the loop advances p by what was read and ends on an error or when nothing was emitted. After
    // an error the fields decoded so far are still returned.
    auto n = nghttp3_qpack_decoder_read_request(dec, sc, &nv, &flags, p, left, 1);
    if (n < 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0) break;
    auto nm = nghttp3_rcbuf_get_buf(nv.name), vl = nghttp3_rcbuf_get_buf(nv.value);
    // A repeated field name overwrites the earlier value, so the last one wins.
    h[std::string(reinterpret_cast<char*>(nm.base), nm.len)] = std::string(reinterpret_cast<char*>(vl.base), vl.len);
    // The decoder hands over a reference to name and value with each emitted field. They are
    // copied into the map first and released here, otherwise every header would leak two buffers.
    nghttp3_rcbuf_decref(nv.name);
    nghttp3_rcbuf_decref(nv.value);
  }
  nghttp3_qpack_stream_context_del(sc);
  nghttp3_qpack_decoder_del(dec);
  return h;
}

// A HEADERS frame carrying `fields`.
std::string headers_frame(std::vector<std::pair<std::string, std::string>> fields, int64_t stream) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* enc = nullptr;
  // A table capacity of zero makes each block self-contained, so a fresh encoder per frame is
  // enough and no state has to survive between answers.
  nghttp3_qpack_encoder_new(&enc, 0, mem);
  std::vector<nghttp3_nv> nva;
  for (auto& [n, v] : fields) {
    // The entries only point into `fields`. It is taken by value so the strings are writable and
    // stay alive until the encoder has run.
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(), 0});
  }
  nghttp3_buf pb, rb, eb;
  nghttp3_buf_init(&pb);
  nghttp3_buf_init(&rb);
  nghttp3_buf_init(&eb);
  nghttp3_qpack_encoder_encode(enc, &pb, &rb, &eb, stream, nva.data(), nva.size());
  // The block is the prefix buffer followed by the field lines, in that order. The third buffer
  // holds encoder stream instructions, and with no dynamic table there are none to send.
  std::string block(reinterpret_cast<char*>(pb.pos), nghttp3_buf_len(&pb));
  block.append(reinterpret_cast<char*>(rb.pos), nghttp3_buf_len(&rb));
  nghttp3_buf_free(&pb, mem);
  nghttp3_buf_free(&rb, mem);
  nghttp3_buf_free(&eb, mem);
  nghttp3_qpack_encoder_del(enc);
  std::string frame;
  put_varint(frame, 0x01);
  put_varint(frame, block.size());
  frame += block;
  return frame;
}

// RFC 4648 base64url without padding, as DoH's GET carries the message; empty when malformed.
std::string base64url_decode(std::string_view in) {
  std::string out;
  // Each character adds 6 bits and a byte is taken whenever 8 are there. "YWI" is 24, 22, 8: after
  // two characters 12 bits hold 0x61 and 4 spare, after the third 10 bits hold 0x62 and 2 spare,
  // giving "ab". Spare bits at the end are discarded, and old bits shifted out of acc no longer
  // matter.
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '-') v = 62;
    else if (ch == '_') v = 63;
    // Padding counts as malformed too, since '=' is not in the alphabet. An empty input gives the
    // same empty result, which dns_reply then rejects as too short.
    if (v < 0) return {};
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The answer to a DNS query: every A question gets 127.0.0.1, other types no record. Empty when the
// query does not parse.
std::string dns_reply(const std::string& q) {
  if (q.size() < 12) return {};
  // The name starts after the 12-byte header and is walked label by label, each a length byte plus
  // that many bytes. For "a.bc" the position goes 12, 14, 17 and stops on the zero byte.
  size_t at = 12;
  while (at < q.size() && q[at] != 0) at += 1 + static_cast<uint8_t>(q[at]);
  // From the zero byte on, 5 bytes are needed: the zero itself, the type and the class.
  if (at + 5 > q.size()) return {};
  uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(q[at + 1]) << 8 | static_cast<uint8_t>(q[at + 2]));
  // The reply reuses the query's id, header and question but cuts off whatever followed, such as
  // an EDNS record. That is why the authority and additional counts are zeroed below.
  std::string a = q.substr(0, at + 5);
  // Sets the response bit and keeps the query's other flags in this byte; the next byte becomes
  // "recursion available" with response code 0, so a type without a record is an empty success and
  // not an error.
  a[2] = static_cast<char>(a[2] | 0x80);
  a[3] = static_cast<char>(0x80);
  bool answer = type == 1;
  a[6] = 0;
  a[7] = answer ? 1 : 0;
  a[8] = a[9] = a[10] = a[11] = 0;
  // The record's name is a pointer to offset 12, the question's name, followed by type A, class
  // IN, a lifetime of 60 seconds and 4 address bytes. The explicit length 16 is needed because the
  // literal contains zero bytes.
  if (answer) a += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
  return a;
}

// Dashes are skipped and each pair of hex digits becomes one byte, so the usual 36-character form
// gives the 16 bytes that tuic_command compares and feeds into the token.
std::string uuid_bytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

// One server for several protocols, chosen by the options. receive unmasks packets and on_packet
// feeds them to ngtcp2, whose callbacks call on_stream_data and on_datagram. Those parse requests,
// start relay or udp_back coroutines and put answers in queues. flush is what turns queues into
// packets, so code that queues something outside a packet callback has to call it afterwards.
struct QuicServer::Impl : std::enable_shared_from_this<Impl> {
  struct Conn;

  // One QUIC stream. Coroutines and write handlers hold it by shared_ptr, so it can outlive its
  // entry in Conn::streams; `state` tells them when it is over.
  struct StreamS {
    int64_t id = 0;
    std::string rx;  // bytes not yet used
    bool rx_fin = false;
    // ngtcp2 does not copy stream data, it keeps pointers for retransmission. Chunks therefore
    // stay here unchanged until acknowledged; a deque leaves the remaining strings in place when
    // the front goes or a new one is added.
    std::deque<std::string> tx;
    // Stream offsets: the first byte of tx.front(), the first byte not yet given to ngtcp2, and
    // the end of everything queued. They keep tx_base <= tx_sent <= tx_end. tx_end - tx_base is
    // what relay limits.
    uint64_t tx_base = 0, tx_sent = 0, tx_end = 0;
    // `fin` means the end was requested, `fin_sent` that ngtcp2 took it. The gap matters because a
    // stream with no bytes left may still owe its end.
    bool fin = false, fin_sent = false;
    // head: a request is still being collected in rx. auth: answered, later bytes are ignored.
    // relay: bytes go to the TCP socket. dead: finished or refused, and anything still holding the
    // stream must stop.
    enum { head, auth, relay, dead } state = head;
    std::shared_ptr<tcp::socket> sock;
    bool connecting = false;
    std::shared_ptr<asio::steady_timer> room;  // woken when sent bytes are acknowledged
    std::deque<std::string> to_tcp;
    // Only one async_write may run per socket, as two would interleave their bytes. Data arriving
    // meanwhile gathers in rx.
    bool writing_tcp = false;
    uint32_t udp_session = 0;  // hysteria: the UDP session this stream holds open
  };

  // A UDP session of the client: one local socket, plus the message being put together from
  // fragments. Only one message is assembled at a time.
  struct UdpS {
    std::shared_ptr<udp::socket> sock;
    // Id for the next message to the client, which lets it match fragments. It wraps after 65535.
    uint16_t packet = 1;
    uint16_t assembling = 0;
    std::vector<std::optional<std::string>> parts;
    // For tuic, where only fragment 0 carries the destination, kept here until the last fragment
    // arrives.
    std::string frag_host;
    uint16_t frag_port = 0;
    bool via_stream = false;  // tuic "quic" mode: answers go back on unidirectional streams
  };

  // One client connection. ngtcp2 and GnuTLS hold raw pointers to this object, so it must not
  // move. Coroutines and timer handlers own shared references and may outlive its entry in
  // `conns`; they have to check `closed` after each wait.
  struct Conn {
    Impl* srv = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_in local{}, remote{};
    ngtcp2_path path{};
    udp::endpoint peer;
    size_t via = 0;  // the socket the newest packet came in on
    bool authed = false, closed = false;
    uint64_t sent = 0;  // relayed to the client
    std::map<int64_t, std::shared_ptr<StreamS>> streams;
    // Ids of streams with something to send, each at most once. flush takes from the front and
    // puts unfinished ones at the back, so streams share the connection in turn.
    std::deque<int64_t> pending;
    std::deque<std::string> datagrams;
    // Keyed by the session id on the wire. For hysteria the server hands the ids out; for the
    // other protocols the client picks them and the session appears with its first packet.
    std::map<uint32_t, std::shared_ptr<UdpS>> sessions;
    std::map<int64_t, std::string> uni;                // tuic commands still arriving
    std::vector<std::shared_ptr<StreamS>> waiting;     // tuic connects that came before the login
    std::unique_ptr<asio::steady_timer> timer;
    uint32_t next_session = 1;  // hysteria
    ~Conn() {
      // The ngtcp2 connection holds the TLS session's handle, so it goes first.
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
    }
  };

  QuicServerOptions o;
  // Members are destroyed in reverse order, so the sockets and connections declared below go
  // before the io_context they run on.
  asio::io_context io;
  // Index i here and in `ports` is the same socket; Conn::via and receive use that index.
  std::vector<std::unique_ptr<udp::socket>> socks;
  std::vector<uint16_t> ports;
  gnutls_certificate_credentials_t cred = nullptr;
  // One key for all connections, so a ticket issued on one can be resumed on the next.
  gnutls_datum_t ticket_key{nullptr, 0};
  gnutls_anti_replay_t anti_replay = nullptr;
  std::set<std::string> early_seen;  // ClientHellos whose early data was taken
  std::map<udp::endpoint, std::shared_ptr<Conn>> conns;
  // Guards what tests read from their own thread: the counters, `requests`, `seen` and
  // `early_seen`. Connections, streams and sockets belong to the io thread and need no lock.
  std::mutex mu;
  int refused = 0, accepted = 0, dropped = 0, heartbeats = 0, dissociations = 0, questions = 0;
  int early_bytes = 0, early_refused = 0;
  std::vector<std::string> requests;
  std::set<uint16_t> seen;
  // Cleared for the whole server the first time the kernel refuses segmentation offload, so later
  // batches do not try it again.
  bool gso = true;
  std::thread thread;

  explicit Impl(QuicServerOptions opts) : o(std::move(opts)) {
    // sodium_init returns 1 when the library was set up earlier in this process, so only a
    // negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_certificate_set_x509_key_file(cred, o.cert.c_str(), o.key.c_str(), GNUTLS_X509_FMT_PEM);
    // Session tickets that allow 0-RTT, with GnuTLS's anti-replay: early data of a ClientHello seen
    // before is refused (so is every one when told to refuse early data), the handshake going on.
    gnutls_session_ticket_key_generate(&ticket_key);
    gnutls_anti_replay_init(&anti_replay);
    gnutls_anti_replay_set_ptr(anti_replay, this);
    // GnuTLS calls this with a key derived from the ClientHello. Returning 0 lets the early data
    // through; the "exists" error refuses it while the handshake continues without it.
    gnutls_anti_replay_set_add_function(anti_replay, [](void* self, time_t, const gnutls_datum_t* key, const gnutls_datum_t*) {
      auto* impl = static_cast<Impl*>(self);
      std::lock_guard lock(impl->mu);
      // The order of the two conditions matters: when told to refuse, nothing is inserted, so
      // early_data_accepted, which is the size of the set, stays at zero.
      bool fresh = impl->o.misbehave != "refuse-early-data" &&
                   impl->early_seen.emplace(reinterpret_cast<const char*>(key->data), key->size).second;
      if (fresh) return 0;
      ++impl->early_refused;
      return GNUTLS_E_DB_ENTRY_EXISTS;
    });
    for (size_t i = 0; i < o.ports; ++i) {
      // Port 0 lets the kernel choose, and the chosen port is read back at once. As this happens
      // in the constructor, ports() is complete before the thread starts and needs no lock.
      auto s = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::make_address(o.listen), 0));
      ports.push_back(s->local_endpoint().port());
      socks.push_back(std::move(s));
    }
  }
  ~Impl() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    if (anti_replay != nullptr) gnutls_anti_replay_deinit(anti_replay);
    // GnuTLS allocated the ticket key, so it must be released with GnuTLS's own free.
    gnutls_free(ticket_key.data);
  }

  void start() {
    // The coroutines are spawned before the thread starts, because io.run() returns immediately
    // when there is no work.
    for (size_t i = 0; i < socks.size(); ++i) asio::co_spawn(io, receive(i), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Takes every datagram that is there (recvmmsg), then answers each connection they touched once, so the
  // server keeps up with a client that batches: a bench must not measure this server's limits.
  asio::awaitable<void> receive(size_t idx) {
    // Slot i of `room` starts at i * 2048, so a batch takes 128 KiB. A datagram longer than 2048
    // bytes would be cut off, well above what a QUIC packet needs on a normal link.
    constexpr size_t kBatch = 64, kRoom = 2048;
    std::vector<char> room(kBatch * kRoom);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<sockaddr_storage> from(kBatch);
    std::string p;
    int fd = socks[idx]->native_handle();
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {room.data() + i * kRoom, kRoom};
        // recvmmsg writes results into the headers, such as the real address length, so all of
        // them are set up again before each call.
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_DONTWAIT because this thread also runs every relay and timer: blocking here would stop
      // them. Waiting is left to async_wait once the socket is empty.
      int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // An error other than "nothing there" ends this socket's coroutine, as does a failed wait,
        // which is what closing the socket at shutdown causes.
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
        boost::system::error_code ec;
        co_await socks[idx]->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue;
      }
      // Connections that got at least one packet in this batch, each once. With 64 packets from
      // one client, its acknowledgements go out in one flush instead of 64.
      std::vector<std::shared_ptr<Conn>> touched;
      for (int i = 0; i < n; ++i) {
        udp::endpoint peer;
        if (from[i].ss_family == AF_INET) {
          const auto& sa = reinterpret_cast<const sockaddr_in&>(from[i]);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sa.sin_addr, 4);
          peer = udp::endpoint(asio::ip::address_v4(b), ntohs(sa.sin_port));
        } else if (from[i].ss_family == AF_INET6) {
          const auto& sa = reinterpret_cast<const sockaddr_in6&>(from[i]);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa.sin6_addr, 16);
          peer = udp::endpoint(asio::ip::address_v6(b, sa.sin6_scope_id), ntohs(sa.sin6_port));
        } else {
          continue;
        }
        p.assign(room.data() + i * kRoom, msgs[i].msg_len);
        if (!o.obfs_password.empty() && hysteria()) {
          // A packet with nothing behind the salt is skipped here and does not count as dropped.
          // 16 salt bytes for hysteria, 8 for the others, as flush writes them.
          if (p.size() <= 16) continue;
          unsigned char salt[16];
          std::memcpy(salt, p.data(), 16);
          p.erase(0, 16);
          xor_sha256(p, o.obfs_password, salt);
        } else if (!o.obfs_password.empty()) {
          if (p.size() <= 8) continue;
          unsigned char salt[8];
          std::memcpy(salt, p.data(), 8);
          p.erase(0, 8);
          salamander(p, o.obfs_password, salt);
        }
        {
          std::lock_guard lock(mu);
          seen.insert(ports[idx]);
        }
        auto c = on_packet(p, idx, peer);
        if (c && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
      }
      // A later packet of the same batch may have closed a connection already in the list; flush
      // returns at once for those.
      for (auto& c : touched) flush(c);
      // Other work of this thread (relays, timers) gets its turn between batches.
      co_await asio::post(io, asio::use_awaitable);
    }
  }

  // Feeds one packet to its connection; the connection to answer, if any.
  std::shared_ptr<Conn> on_packet(const std::string& p, size_t idx, const udp::endpoint& from) {
    // Connections are found by the client's address and port, not by connection id. All server
    // ports share this map, so a client that switches the port it sends to stays on its
    // connection.
    auto it = conns.find(from);
    std::shared_ptr<Conn> c;
    if (it == conns.end()) {
      c = accept(p, from);
      if (!c) {
        std::lock_guard lock(mu);
        ++dropped;
        return nullptr;
      }
    } else {
      c = it->second;
    }
    // Answers leave from the port the client used last, so they follow it when it moves to another
    // one.
    c->via = idx;
    // The path is the same for each packet, so ngtcp2 never sees an address change and starts no
    // path validation. All callbacks set in accept run inside this call, and one of them may close
    // the connection; the local reference keeps it alive until the call returns.
    int rv = ngtcp2_conn_read_pkt(c->conn, &c->path, nullptr, reinterpret_cast<const uint8_t*>(p.data()), p.size(),
                                  now_ns());
    if (rv != 0) {
      drop(c);
      return nullptr;
    }
    return c;
  }

  // Ends a connection without telling the client. Closing sockets and cancelling timers makes
  // suspended coroutines resume, find `closed` set and return, after which the last reference
  // frees the Conn. `c` must not be a reference into `conns`, as the erase below would destroy it.
  void drop(const std::shared_ptr<Conn>& c) {
    c->closed = true;
    for (auto& [id, s] : c->streams) {
      if (s->sock) s->sock->close();
      if (s->room) s->room->cancel();
    }
    for (auto& [id, u] : c->sessions) u->sock->close();
    if (c->timer) c->timer->cancel();
    conns.erase(c->peer);
  }

  std::shared_ptr<Conn> accept(const std::string& p, const udp::endpoint& from) {
    ngtcp2_pkt_hd hd;
    // Only a packet that can open a connection gets past this. The caller counts the others as
    // dropped, for example late packets of a connection already gone.
    if (ngtcp2_accept(&hd, reinterpret_cast<const uint8_t*>(p.data()), p.size()) != 0) return nullptr;
    auto c = std::make_shared<Conn>();
    c->srv = this;
    c->peer = from;
    // Fixed addresses, whatever socket the packet used. ngtcp2 needs a path but the real sending
    // uses `peer` and `via`, so switching ports stays invisible to it.
    c->local.sin_family = AF_INET;
    c->local.sin_port = htons(443);
    c->remote.sin_family = AF_INET;
    c->remote.sin_port = htons(1);
    c->path.local = {reinterpret_cast<sockaddr*>(&c->local), sizeof c->local};
    c->path.remote = {reinterpret_cast<sockaddr*>(&c->remote), sizeof c->remote};
    ngtcp2_callbacks cb{};
    // The ready-made callbacks of ngtcp2's crypto library do key derivation, packet protection and
    // the TLS exchange. They reach the connection through c->ref, set up further down.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { randombytes_buf(d, n); };
    // New ids are random and not stored, because packets are matched by client address.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t n, void*) {
      randombytes_buf(cid->data, n);
      cid->datalen = n;
      randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // `u` is the raw Conn pointer passed to ngtcp2_conn_server_new. The early flag marks bytes
    // that came as 0-RTT, and these are counted apart.
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d, size_t n, void* u,
                             void*) {
      auto* c = static_cast<Conn*>(u);
      if ((flags & NGTCP2_STREAM_DATA_FLAG_EARLY) != 0) {
        std::lock_guard lock(c->srv->mu);
        c->srv->early_bytes += static_cast<int>(n);
      }
      c->srv->on_stream_data(*c, id, std::string(reinterpret_cast<const char*>(d), n),
                             (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t off, uint64_t n, void* u, void*) {
      auto* c = static_cast<Conn*>(u);
      auto it = c->streams.find(id);
      if (it == c->streams.end()) return 0;
      auto& s = *it->second;
      // Only chunks acknowledged to their last byte are freed. With chunks of 1000 and 500 bytes
      // and everything up to 1200 acknowledged, the first goes and tx_base becomes 1000; the
      // second waits for 1500.
      while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= off + n) {
        s.tx_base += s.tx.front().size();
        s.tx.pop_front();
      }
      // Cancelling is the wake-up: relay waits on this timer while too much is unacknowledged and
      // looks at the amount again.
      if (s.room) s.room->cancel();
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* u, void*) {
      auto* c = static_cast<Conn*>(u);
      // Client streams that end make room for new ones.
      if ((id & 1) == 0) {
        if ((id & 2) != 0) {
          ngtcp2_conn_extend_max_streams_uni(conn, 1);
        } else {
          ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
      }
      auto it = c->streams.find(id);
      if (it != c->streams.end()) {
        // A hysteria UDP session lasts as long as the stream that asked for it. Closing the socket
        // also ends its udp_back coroutine.
        if (it->second->udp_session != 0) {
          auto u = c->sessions.find(it->second->udp_session);
          if (u != c->sessions.end()) {
            u->second->sock->close();
            c->sessions.erase(u);
          }
        }
        if (it->second->sock) it->second->sock->close();
        if (it->second->room) it->second->room->cancel();
        // A relay coroutine may still hold the stream after it leaves the map, so the state is
        // what tells it to stop.
        it->second->state = StreamS::dead;
        c->streams.erase(it);
      }
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* d, size_t n, void* u) {
      auto* c = static_cast<Conn*>(u);
      c->srv->on_datagram(*c, std::string(reinterpret_cast<const char*>(d), n));
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    // Upper limits to which ngtcp2 may grow the flow control windows; the starting sizes are in
    // the transport parameters below.
    settings.max_window = 24 << 20;
    settings.max_stream_window = 16 << 20;
    // The salt is added after ngtcp2 has built the packet, so its size is taken off here: 1436 +
    // 16 and 1444 + 8 both come to 1452 bytes on the wire.
    settings.max_tx_udp_payload_size = o.obfs_password.empty() ? 1452 : hysteria() ? 1436 : 1444;
    settings.no_tx_udp_payload_size_shaping = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // "Local" and "remote" are seen from this server: the second value covers the streams the
    // client opens, which carry the requests.
    params.initial_max_stream_data_bidi_local = 2 << 20;
    params.initial_max_stream_data_bidi_remote = 2 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 8 << 20;
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 16;
    // ngtcp2 counts in nanoseconds, so this is 30 seconds. When it runs out, the handler in arm
    // drops the connection.
    params.max_idle_timeout = 30ULL * 1000 * 1000 * 1000;
    params.max_datagram_frame_size = 1200;
    // The client checks that the server repeats the connection id of its first packet and aborts
    // the handshake otherwise.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
    ngtcp2_cid scid;
    scid.datalen = 16;
    randombytes_buf(scid.data, scid.datalen);
    // The Conn itself is the user data of all callbacks. On failure c->conn is still null, so the
    // Conn's destructor has nothing to delete.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
      return nullptr;
    }
    // QUIC leaves out TLS's EndOfEarlyData message, so GnuTLS must neither send nor expect it.
    gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    // QUIC needs TLS 1.3 and has no use for its middlebox compatibility mode, hence one version
    // only and the mode switched off.
    gnutls_priority_set_direct(c->tls,
                               "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                               "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(c->tls);
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_session_ticket_enable_server(c->tls, &ticket_key);
    gnutls_anti_replay_enable(c->tls, anti_replay);
    gnutls_record_set_max_early_data_size(c->tls, 0xffffffffU);  // what QUIC requires of a ticket for 0-RTT
    static const std::string h3 = "h3", doq = "doq", hy = "hysteria";
    // An explicit option wins; otherwise the protocol decides. Protocols without a name of their
    // own here, such as tuic and quic-relay, use "h3". The statics keep both branches references
    // to strings that stay alive.
    const std::string& alpn = !o.alpn.empty() ? o.alpn : o.protocol == "doq" ? doq : hysteria() ? hy : h3;
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())};
    // "Mandatory" makes the handshake fail when the client offers no matching protocol, instead of
    // going on without one.
    gnutls_alpn_set_protocols(c->tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
    // The crypto callbacks start from a TLS session and need its ngtcp2 connection. They get there
    // through the session pointer, this ref and its user data, so all three have to be set before
    // the first packet is read.
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    c->timer = std::make_unique<asio::steady_timer>(io);
    conns[from] = c;
    if (o.protocol == "quic-relay") {
      // Nothing to log in with: each connection counts as a login.
      std::lock_guard lock(mu);
      ++accepted;
    }
    return c;
  }

  // Turns the plain reference that callbacks work with into an owning pointer, which coroutines
  // and handlers need to outlive the call. Null once drop has taken the connection out of the map.
  std::shared_ptr<Conn> find(Conn& c) {
    auto it = conns.find(c.peer);
    return it == conns.end() ? nullptr : it->second;
  }

  // Creates the stream on first use, for client streams as well as the ones udp_back opens. Every
  // stream has its `room` timer from the start, so callers can cancel or wait on it without a
  // check.
  std::shared_ptr<StreamS> stream(Conn& c, int64_t id) {
    auto& s = c.streams[id];
    if (!s) {
      s = std::make_shared<StreamS>();
      s->id = id;
      s->room = std::make_shared<asio::steady_timer>(io);
    }
    return s;
  }

  // Only records what to send. Inside a packet callback the flush at the end of receive's batch
  // sends it; elsewhere the caller flushes. `data` may be empty to end the stream alone, and
  // nothing may be queued after `fin`.
  void queue(Conn& c, StreamS& s, std::string data, bool fin) {
    if (!data.empty()) {
      s.tx_end += data.size();
      s.tx.push_back(std::move(data));
    }
    if (fin) s.fin = true;
    if (std::find(c.pending.begin(), c.pending.end(), s.id) == c.pending.end()) c.pending.push_back(s.id);
  }

  [[nodiscard]] bool tuic() const { return o.protocol == "tuic"; }
  [[nodiscard]] bool hysteria() const { return o.protocol == "hysteria"; }

  void on_stream_data(Conn& c, int64_t id, std::string data, bool fin) {
    // Client-initiated unidirectional streams: hysteria2's are HTTP/3 control and QPACK streams, read and
    // ignored; tuic's carry one command each.
    if ((id & 0x2) != 0) {
      // These bytes count as consumed at once, so the window is reopened straight away. A stream's
      // credit and the connection's are separate, and a client stalls if either is forgotten.
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, data.size());
      ngtcp2_conn_extend_max_offset(c.conn, data.size());
      if (!tuic()) return;
      auto& buf = c.uni[id];
      buf += data;
      if (fin) {
        // The buffer is moved out and its entry erased before the command runs, because a failed
        // login closes the connection from inside it.
        std::string cmd = std::move(buf);
        c.uni.erase(id);
        tuic_command(c, cmd, true);
      }
      return;
    }
    auto s = stream(c, id);
    size_t n = data.size();
    s->rx += data;
    if (fin) s->rx_fin = true;
    // In the relay state credit is held back until the TCP side has taken the bytes; pump_to_tcp
    // returns it then. That is how a slow destination slows the client down.
    if (s->state != StreamS::relay) {
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
      ngtcp2_conn_extend_max_offset(c.conn, n);
    }
    // A request may arrive in pieces. The handlers below return without touching rx while it is
    // incomplete and are called again with everything so far, so they must not consume anything
    // before the whole head is there.
    if (s->state == StreamS::head) {
      if (o.protocol == "doq") {
        // DNS queries are complete only when the client ends its stream, so parsing waits for
        // that.
        if (s->rx_fin) dns_answer(c, *s);
      } else if (o.protocol == "quic-relay") {
        // No request head exists here: the stream's bytes are payload from the first one, sent to
        // a fixed local port.
        s->state = StreamS::relay;
        s->sock = std::make_shared<tcp::socket>(io);
        asio::co_spawn(io, relay(find(c), s, "127.0.0.1:" + std::to_string(o.relay_to)), asio::detached);
      } else if (hysteria()) {
        if (!c.authed) {
          hysteria_hello(c, *s);
        } else {
          hysteria_request(c, s);
        }
      } else if (o.protocol == "doh3") {
        if (s->rx_fin) doh3_answer(c, *s);
      } else if (tuic()) {
        tuic_connect(c, s);
      } else if (!c.authed) {
        login(c, *s);
      } else {
        request(c, s);
      }
    } else if (s->state == StreamS::relay) {
      pump_to_tcp(c, s);
    }
  }

  // The first frame on the stream has to be a HEADERS frame with the login. Another frame type
  // leaves `h` empty, which fails the comparison and counts as a refusal.
  void login(Conn& c, StreamS& s) {
    uint64_t type = 0, len = 0;
    size_t a = get_varint(s.rx, 0, type), b = a ? get_varint(s.rx, a, len) : 0;
    // b is 0 while either integer is incomplete, because a frame's length is read only after its
    // type. Nothing is consumed until the whole frame is there.
    if (b == 0 || s.rx.size() < a + b + len) return;
    std::map<std::string, std::string> h;
    if (type == 0x01) h = qpack_decode(std::string_view(s.rx).substr(a + b, len), s.id);
    bool ok = h[":method"] == "POST" && h[":path"] == "/auth" && h["hysteria-auth"] == o.password;
    {
      std::lock_guard lock(mu);
      ++(ok ? accepted : refused);
    }
    std::vector<std::pair<std::string, std::string>> answer;
    if (ok) {
      c.authed = true;
      // 233 is the status hysteria2 uses for an accepted login; the two fields tell the client
      // whether UDP is offered and what rate to assume.
      answer = {{":status", "233"}, {"hysteria-udp", o.udp ? "true" : "false"}, {"hysteria-cc-rx", o.cc_rx}};
    } else {
      answer = {{":status", "404"}};
    }
    std::string frame = headers_frame(std::move(answer), s.id);
    // The state leaves `head`, so further bytes on this stream cannot be taken for another login.
    s.state = StreamS::auth;
    queue(c, s, std::move(frame), true);
  }

  // [version 3][send rate 8][receive rate 8][auth length 2][auth]; answered with
  // [ok][send rate 8][receive rate 8][message length 2][message]. The control stream stays open.
  void hysteria_hello(Conn& c, StreamS& s) {
    // The fixed part is 1 + 8 + 8 + 2 = 19 bytes, with the auth length in its last two.
    if (s.rx.size() < 19) return;
    size_t len = get_be(s.rx, 17, 2);
    if (s.rx.size() < 19 + len) return;
    uint64_t client_send = get_be(s.rx, 1, 8), client_recv = get_be(s.rx, 9, 8);
    bool ok = s.rx[0] == 3 && s.rx.compare(19, len, o.password) == 0 && len == o.password.size() && client_send > 0 &&
              client_recv > 0;
    s.rx.clear();
    {
      std::lock_guard lock(mu);
      ++(ok ? accepted : refused);
    }
    std::string answer;
    answer += static_cast<char>(ok ? 1 : 0);
    // The rates are swapped because each side names its own directions: a client that sends at 10
    // and receives at 50 is answered with 50 and 10.
    for (uint64_t v : {client_recv, client_send}) {
      for (int k = 7; k >= 0; --k) answer += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    std::string msg = ok ? "welcome" : "wrong password";
    put_u16(answer, msg.size());
    answer += msg;
    s.state = StreamS::auth;
    if (ok) c.authed = true;
    // A refused client gets the end of the stream with its answer. After a success the stream
    // stays open in the auth state.
    queue(c, s, std::move(answer), !ok);
  }

  // [udp flag][host length 2][host][port 2]; TCP is relayed, UDP gets a session id.
  void hysteria_request(Conn& c, const std::shared_ptr<StreamS>& s) {
    if (s->rx.size() < 3) return;
    size_t hl = get_be(s->rx, 1, 2);
    if (s->rx.size() < 3 + hl + 2) return;
    bool udp_request = s->rx[0] == 1;
    std::string host = s->rx.substr(3, hl);
    auto port = static_cast<uint16_t>(get_be(s->rx, 3 + hl, 2));
    // Whatever follows the request is already payload and stays in rx, where relay's first
    // pump_to_tcp picks it up.
    s->rx.erase(0, 3 + hl + 2);
    if (udp_request) {
      // Ids start at 1, so a udp_session of 0 can mean "no UDP session" when the stream closes.
      uint32_t sid = c.next_session++;
      auto sess = std::make_shared<UdpS>();
      sess->sock = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
      c.sessions[sid] = sess;
      // udp_back starts at once and waits on the socket. Datagrams from the client then find the
      // session by this id in hysteria_datagram.
      asio::co_spawn(io, udp_back(find(c), sid, sess), asio::detached);
      s->udp_session = sid;
      s->state = StreamS::auth;
      // The reply is a success byte, the session id in 4 bytes and a message of length 0. Session
      // 1 gives 01 00000001 0000. The stream is not ended, because ending it would end the
      // session.
      std::string answer = "\x01";
      for (int k = 3; k >= 0; --k) answer += static_cast<char>((sid >> (8 * k)) & 0xFF);
      put_u16(answer, 0);
      queue(c, *s, std::move(answer), false);
      return;
    }
    s->state = StreamS::relay;
    s->sock = std::make_shared<tcp::socket>(io);
    bool v6 = host.find(':') != std::string::npos;
    // split_host_port cuts at the last colon and strips brackets, so IPv6 hosts get them: "::1"
    // and 80 become "[::1]:80".
    asio::co_spawn(io, relay(find(c), s, (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port)), asio::detached);
  }

  // Reads [type][address length][address][padding length][padding], with the type and both lengths
  // as varints. Nothing is consumed until the padding is complete too; it is then thrown away with
  // the head.
  void request(Conn& c, const std::shared_ptr<StreamS>& s) {
    uint64_t type = 0, alen = 0, plen = 0;
    size_t a = get_varint(s->rx, 0, type);
    size_t b = a ? get_varint(s->rx, a, alen) : 0;
    if (b == 0 || s->rx.size() < a + b + alen) return;
    size_t d = get_varint(s->rx, a + b + alen, plen);
    if (d == 0 || s->rx.size() < a + b + alen + d + plen) return;
    if (type != 0x401) {
      ngtcp2_conn_shutdown_stream(c.conn, s->id, 0x100);
      s->state = StreamS::dead;
      return;
    }
    std::string addr = s->rx.substr(a + b, alen);
    s->rx.erase(0, a + b + alen + d + plen);
    // Set before the coroutine starts, so bytes that arrive during the connect are kept as payload
    // and not parsed as a second request.
    s->state = StreamS::relay;
    s->sock = std::make_shared<tcp::socket>(io);
    asio::co_spawn(io, relay(find(c), s, addr), asio::detached);
  }

  // Connects to `addr`, answers in the way of the protocol, then copies TCP to QUIC until either
  // side ends. The other direction runs through pump_to_tcp. All parameters are taken by value
  // because the coroutine outlives its caller.
  asio::awaitable<void> relay(std::shared_ptr<Conn> c, std::shared_ptr<StreamS> s, std::string addr) {
    std::string host;
    uint16_t port = 0;
    boost::system::error_code ec;
    split_host_port(addr, host, port);
    tcp::resolver r(io);
    auto eps = co_await r.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(*s->sock, eps, asio::redirect_error(asio::use_awaitable, ec));
    // The connection may have been dropped during the resolve or connect; its ngtcp2 state must
    // not be used after that.
    if (c->closed) co_return;
    if (o.protocol == "quic-relay") {
      // No answer: a relay that cannot reach its server resets the stream.
      if (ec) {
        ngtcp2_conn_shutdown_stream(c->conn, s->id, 0x101);
        s->state = StreamS::dead;
        flush(c);
        co_return;
      }
    } else if (hysteria()) {
      std::string answer;
      std::string msg = ec ? ec.message() : std::string();
      answer += static_cast<char>(ec ? 0 : 1);
      // These 4 bytes are the UDP session id, which means nothing for TCP and is sent as zero.
      answer += std::string(4, '\0');
      // In the misbehaving mode the answer claims a 65535-byte message while none follows, so the
      // client must reject it or take relayed bytes for text.
      put_u16(answer, o.misbehave == "oversized-answer" ? 0xFFFF : msg.size());
      answer += msg;
      queue(*c, *s, answer, static_cast<bool>(ec));
      if (ec) {
        flush(c);
        co_return;
      }
    } else if (tuic()) {
      // tuic has no answer: a destination we cannot reach resets the stream.
      if (ec) {
        ngtcp2_conn_shutdown_stream(c->conn, s->id, 0x101);
        s->state = StreamS::dead;
        flush(c);
        co_return;
      }
    } else {
      std::string answer;
      if (ec) {
        // Failure is status 1, the error text with its length, and a padding length of 0, with the
        // stream ended after it.
        answer += '\x01';
        std::string msg = ec.message();
        put_varint(answer, msg.size());
        answer += msg;
        put_varint(answer, 0);
        queue(*c, *s, answer, true);
        flush(c);
        co_return;
      }
      answer += '\x00';
      // Success is status 0, an empty message and 100 bytes of padding the client has to skip.
      // When misbehaving the message length claims 1 MiB, of which nothing is sent.
      put_varint(answer, o.misbehave == "oversized-answer" ? (1U << 20) : 0);
      std::string pad(100, 'p');
      put_varint(answer, pad.size());
      answer += pad;
      queue(*c, *s, answer, false);
    }
    // Sends on what the client wrote behind its request or while the connect was running; without
    // this it would wait for the client's next bytes.
    pump_to_tcp(*c, s);
    flush(c);
    std::string buf(65536, '\0');
    for (;;) {
      // Stops reading from TCP while more than 4 MiB are queued or unacknowledged, which bounds
      // the memory of a fast source. An acknowledgement cancels the timer; otherwise the amount is
      // checked again after 5 seconds.
      while (!c->closed && s->tx_end - s->tx_base > (4U << 20)) {
        s->room->expires_after(std::chrono::seconds(5));
        co_await s->room->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (c->closed || s->state == StreamS::dead) co_return;
      size_t n = co_await s->sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // Checked a second time because the stream or the connection can end while the read is
      // suspended.
      if (c->closed || s->state == StreamS::dead) co_return;
      // End of file and read errors look the same to the client: the stream ends after what was
      // already queued.
      if (ec || n == 0) {
        queue(*c, *s, {}, true);
        flush(c);
        co_return;
      }
      queue(*c, *s, buf.substr(0, n), false);
      c->sent += n;
      // Counts over all streams of the connection, so the close comes with the first read that
      // takes the total past 64 KiB.
      if (o.misbehave == "close-mid-stream" && c->sent > (64U << 10)) {
        close_conn(c, 0x101, "going away");
        co_return;
      }
      flush(c);
    }
  }

  // Moves what the client sent into the TCP socket. It can be called at any time: with a write
  // under way it does nothing, and that write's handler calls it again.
  void pump_to_tcp(Conn& c, const std::shared_ptr<StreamS>& s) {
    if (!s->sock || !s->sock->is_open() || s->writing_tcp) return;
    if (s->rx.empty()) {
      // The client has ended its stream and everything is written, so only the sending half is
      // shut. The destination sees the end while its answer can still come back.
      if (s->rx_fin) {
        boost::system::error_code ec;
        s->sock->shutdown(tcp::socket::shutdown_send, ec);
      }
      return;
    }
    s->writing_tcp = true;
    // async_write does not copy, so the bytes move into a shared string that the handler keeps
    // until the write is over. rx is free to collect more.
    auto data = std::make_shared<std::string>(std::move(s->rx));
    s->rx.clear();
    auto cp = find(c);
    asio::async_write(*s->sock, asio::buffer(*data), [this, cp, s, data](boost::system::error_code ec, size_t n) {
      s->writing_tcp = false;
      if (ec || cp->closed || s->state == StreamS::dead) return;
      // Credit goes back only for bytes the destination has taken. The flush below sends the
      // window update to the client.
      ngtcp2_conn_extend_max_stream_offset(cp->conn, s->id, n);
      ngtcp2_conn_extend_max_offset(cp->conn, n);
      pump_to_tcp(*cp, s);
      flush(cp);
    });
  }

  // The stream carries a 2-byte length and exactly one message: a 29-byte query is 0x00 0x1D and
  // 31 bytes in all. A short, long or unparsable one gets no answer and is not counted.
  void dns_answer(Conn& c, StreamS& s) {
    s.state = StreamS::dead;
    if (s.rx.size() < 2 + 12) return;
    size_t len = static_cast<uint8_t>(s.rx[0]) << 8 | static_cast<uint8_t>(s.rx[1]);
    if (s.rx.size() != 2 + len) return;
    std::string a = dns_reply(s.rx.substr(2));
    if (a.empty()) return;
    std::string out;
    out += static_cast<char>(a.size() >> 8);
    out += static_cast<char>(a.size() & 0xFF);
    out += a;
    {
      std::lock_guard lock(mu);
      ++questions;
    }
    queue(c, s, std::move(out), true);
  }

  // DNS over HTTP/3: a request (HEADERS, then DATA for POST) on a stream the client ended. POST carries
  // the query as its body, GET as the base64url "dns" parameter; anything else, or another path, is
  // answered 400/404/405.
  void doh3_answer(Conn& c, StreamS& s) {
    // Set first, so each stream is answered at most once whichever way this returns.
    s.state = StreamS::dead;
    if (c.closed) return;  // another stream of the same packet closed the connection
    std::map<std::string, std::string> h;
    std::string body;
    size_t at = 0;
    bool headers = false;
    // Walks the HTTP/3 frames. The first HEADERS frame is the request, DATA payloads are joined,
    // and other frames, trailers included, are stepped over. A frame running past the end means a
    // broken request, which is left unanswered.
    while (at < s.rx.size()) {
      uint64_t type = 0, len = 0;
      size_t a = get_varint(s.rx, at, type), b = a ? get_varint(s.rx, at + a, len) : 0;
      if (b == 0 || s.rx.size() < at + a + b + len) return;
      std::string_view payload = std::string_view(s.rx).substr(at + a + b, len);
      if (type == 0x01 && !headers) {
        h = qpack_decode(payload, s.id);
        headers = true;
      } else if (type == 0x00) {
        body += payload;
      }
      at += a + b + len;
    }
    std::string method = h[":method"], path = h[":path"], query;
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    {
      std::lock_guard lock(mu);
      // Recorded before any check and with the query string, so tests also see requests that end
      // in an error status.
      requests.push_back(method + " " + h[":path"] + " " + h["content-type"] + " " + h[":authority"]);
    }
    // Builds a whole response, HEADERS then DATA, and ends the stream. Empty content still gives a
    // DATA frame, of length 0.
    auto respond = [&](const std::string& status, const std::string& content) {
      std::string out = headers_frame({{":status", status}, {"content-type", "application/dns-message"},
                                       {"content-length", std::to_string(content.size())}}, s.id);
      std::string data;
      put_varint(data, 0x00);
      put_varint(data, content.size());
      out += data + content;
      queue(c, s, std::move(out), true);
    };
    if (path != o.path) return respond("404", {});
    std::string question;
    if (method == "POST" && h["content-type"] == "application/dns-message") {
      question = body;
    } else if (method == "GET" && query.rfind("dns=", 0) == 0) {
      question = base64url_decode(query.substr(4));
    } else {
      return respond("405", {});
    }
    std::string reply = dns_reply(question);
    if (reply.empty()) return respond("400", {});
    {
      // Counted before the misbehaving modes below, so tests see that the question arrived even
      // when its answer is spoiled.
      std::lock_guard lock(mu);
      ++questions;
    }
    if (o.misbehave == "garbage") return respond("200", "this is not a DNS message");
    if (o.misbehave == "forbidden") return respond("403", {});
    if (o.misbehave == "oversized-answer") {
      // A DATA frame that claims 1 MiB, more than any DNS message.
      std::string out = headers_frame({{":status", "200"}, {"content-type", "application/dns-message"}}, s.id);
      put_varint(out, 0x00);
      // Only 4096 of the 1048576 announced bytes follow before the stream ends, so the client has
      // to notice the size or the missing rest.
      put_varint(out, 1U << 20);
      out += std::string(4096, 'x');
      queue(c, s, std::move(out), true);
      return;
    }
    if (o.misbehave == "close-mid-stream") {
      // The headers and half a DATA frame, then the connection goes.
      std::string out = headers_frame({{":status", "200"}, {"content-type", "application/dns-message"}}, s.id);
      put_varint(out, 0x00);
      put_varint(out, reply.size());
      out += reply.substr(0, reply.size() / 2);
      queue(c, s, std::move(out), false);
      auto cp = find(c);
      // flush comes before the close: packets are built only there, and after close_conn the
      // queued half-answer would never leave.
      flush(cp);
      close_conn(cp, 0x102, "going away mid-answer");
      return;
    }
    respond("200", reply);
  }

  void tuic_connect(Conn& c, const std::shared_ptr<StreamS>& s) {
    if (!c.authed) {
      // Streams and the login travel independently, so a connect can overtake it. It is parked
      // once with its bytes left in rx, and tuic_command calls this again for it after a
      // successful login.
      if (std::find(c.waiting.begin(), c.waiting.end(), s) == c.waiting.end()) c.waiting.push_back(s);
      return;
    }
    if (s->rx.size() < 2) return;
    std::string host;
    uint16_t port = 0;
    size_t used = tuic_addr(s->rx, 2, host, port);
    if (used == 0) return;
    // Version 5 and command 1, connect, with a real destination. An address of type "none" passes
    // tuic_addr but leaves the host empty, so it is refused here.
    if (s->rx[0] != 5 || s->rx[1] != 1 || host.empty()) {
      ngtcp2_conn_shutdown_stream(c.conn, s->id, 0x100);
      s->state = StreamS::dead;
      return;
    }
    s->rx.erase(0, 2 + used);
    s->state = StreamS::relay;
    s->sock = std::make_shared<tcp::socket>(io);
    bool v6 = host.find(':') != std::string::npos;
    asio::co_spawn(io, relay(find(c), s, (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port)), asio::detached);
  }

  // Tells the client why, then drops the connection. The packet is sent directly because flush
  // would have nothing to do for it. If ngtcp2 produces no packet, the connection just goes.
  // `reason` must stay alive during the call only.
  void close_conn(const std::shared_ptr<Conn>& c, uint64_t code, const std::string& reason) {
    std::string out(1500, '\0');
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, reinterpret_cast<uint8_t*>(out.data()),
                                                out.size(), &ce, now_ns());
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      boost::system::error_code ec;
      socks[c->via]->send_to(asio::buffer(out), c->peer, 0, ec);
    }
    drop(c);
  }

  // One tuic command, from a unidirectional stream or a datagram: version 5, a type, then fields
  // by type. `from_stream` decides how answers of a UDP session travel back.
  void tuic_command(Conn& c, const std::string& d, bool from_stream) {
    if (d.size() < 2 || d[0] != 5) return;
    auto type = static_cast<uint8_t>(d[1]);
    auto u16 = [&](size_t i) { return static_cast<uint16_t>(static_cast<uint8_t>(d[i]) << 8 | static_cast<uint8_t>(d[i + 1])); };
    if (type == 0) {  // authenticate
      if (d.size() < 2 + 16 + 32) return;
      std::string uuid = uuid_bytes(o.uuid);
      unsigned char token[32];
      // The token is 32 bytes exported from this TLS session, with the uuid as label and the
      // password as context. It proves the password without sending it, and a token from another
      // connection does not match. The cheap uuid comparison comes first.
      bool ok = d.compare(2, 16, uuid) == 0 &&
                gnutls_prf_rfc5705(c.tls, uuid.size(), uuid.data(), o.password.size(), o.password.data(), 32,
                                   reinterpret_cast<char*>(token)) == 0 &&
                std::memcmp(token, d.data() + 18, 32) == 0;
      {
        std::lock_guard lock(mu);
        ++(ok ? accepted : refused);
      }
      auto cp = find(c);
      if (!ok) {
        close_conn(cp, 0xfe, "authentication failed");
        return;
      }
      // Must be set before the loop below, or tuic_connect would park the waiting streams again.
      c.authed = true;
      auto waiting = std::move(c.waiting);
      for (auto& s : waiting) tuic_connect(c, s);
      return;
    }
    if (type == 4) {
      std::lock_guard lock(mu);
      ++heartbeats;
      return;
    }
    // The client ends a UDP session. Closing the socket makes its udp_back return; an unknown
    // session still counts as a dissociation.
    if (type == 3 && d.size() >= 4) {
      uint16_t assoc = u16(2);
      auto it = c.sessions.find(assoc);
      if (it != c.sessions.end()) {
        it->second->sock->close();
        c.sessions.erase(it);
      }
      std::lock_guard lock(mu);
      ++dissociations;
      return;
    }
    // A packet has 10 bytes before its address: version, type, session 2, id 2, fragment count,
    // fragment number and size 2. Before the login packets are ignored, not parked like connects.
    if (type != 2 || d.size() < 10 || !c.authed) return;
    uint16_t assoc = u16(2), pid = u16(4);
    auto total = static_cast<uint8_t>(d[6]), frag = static_cast<uint8_t>(d[7]);
    uint16_t size = u16(8);
    std::string host;
    uint16_t port = 0;
    size_t used = tuic_addr(d, 10, host, port);
    if (used == 0 || d.size() < 10 + used + size) return;
    std::string payload = d.substr(10 + used, size);
    auto& sess = c.sessions[assoc];
    if (!sess) {
      sess = std::make_shared<UdpS>();
      sess->sock = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
      asio::co_spawn(io, udp_back(find(c), assoc, sess), asio::detached);
    }
    // Set with every packet, so answers follow the way the client used last.
    sess->via_stream = from_stream;
    if (total > 1) {
      // A new id or another count gives up the message in progress: its missing fragments are
      // taken as lost, which UDP allows.
      if (sess->assembling != pid || sess->parts.size() != total) {
        sess->assembling = pid;
        sess->parts.assign(total, std::nullopt);
      }
      if (frag >= total) return;
      if (frag == 0) {
        sess->frag_host = host;
        sess->frag_port = port;
      }
      sess->parts[frag] = payload;
      std::string whole;
      for (auto& p : sess->parts) {
        // Still a gap, so wait for more. Fragments can come in any order because each has its own
        // slot.
        if (!p) return;
        whole += *p;
      }
      // Emptied so that the next fragmented message starts afresh even if it reuses the id.
      sess->parts.clear();
      payload = whole;
      host = sess->frag_host;
      port = sess->frag_port;
    }
    boost::system::error_code ec;
    // Destinations must be numeric: a domain name fails here and the packet is discarded, as there
    // is no lookup for UDP.
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return;
    sess->sock->send_to(asio::buffer(payload), udp::endpoint(ip, port), 0, ec);
  }

  void on_datagram(Conn& c, std::string d) {
    if (tuic()) {
      tuic_command(c, d, false);
      return;
    }
    if (hysteria()) {
      hysteria_datagram(c, d);
      return;
    }
    // hysteria2's form from here on: session 4, id 2, fragment number, fragment count, a varint
    // address length, "host:port", then data to the end. 9 bytes is the 8-byte head plus the
    // shortest possible length.
    if (d.size() < 9) return;
    auto u = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
    uint32_t sid = static_cast<uint32_t>(u(0)) << 24 | static_cast<uint32_t>(u(1)) << 16 | u(2) << 8 | u(3);
    uint16_t pid = static_cast<uint16_t>(u(4) << 8 | u(5));
    uint8_t frag = u(6), count = u(7);
    uint64_t alen = 0;
    size_t a = get_varint(d, 8, alen);
    if (a == 0 || d.size() < 8 + a + alen) return;
    std::string addr = d.substr(8 + a, alen);
    std::string payload = d.substr(8 + a + alen);
    auto& sess = c.sessions[sid];
    if (!sess) {
      sess = std::make_shared<UdpS>();
      sess->sock = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
      asio::co_spawn(io, udp_back(find(c), sid, sess), asio::detached);
    }
    // Each fragment repeats the address, so unlike tuic nothing is saved: the fragment that
    // completes the message supplies it.
    if (count > 1) {
      if (sess->assembling != pid || sess->parts.size() != count) {
        sess->assembling = pid;
        sess->parts.assign(count, std::nullopt);
      }
      if (frag >= count) return;
      sess->parts[frag] = payload;
      std::string whole;
      for (auto& p : sess->parts) {
        if (!p) return;
        whole += *p;
      }
      sess->parts.clear();
      payload = whole;
    }
    std::string host;
    uint16_t port = 0;
    if (!split_host_port(addr, host, port)) return;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return;
    sess->sock->send_to(asio::buffer(payload), udp::endpoint(ip, port), 0, ec);
  }

  // [session 4][host length 2][host][port 2][message id 2][fragment 1][count 1][data length 2][data]
  void hysteria_datagram(Conn& c, const std::string& d) {
    if (d.size() < 6) return;
    auto sid = static_cast<uint32_t>(get_be(d, 0, 4));
    size_t hl = get_be(d, 4, 2);
    // The 8 bytes after the host are port 2, message id 2, fragment number, fragment count and
    // data length 2.
    if (d.size() < 6 + hl + 8) return;
    std::string host = d.substr(6, hl);
    size_t at = 6 + hl;
    auto port = static_cast<uint16_t>(get_be(d, at, 2));
    auto mid = static_cast<uint16_t>(get_be(d, at + 2, 2));
    auto frag = static_cast<uint8_t>(d[at + 4]), count = static_cast<uint8_t>(d[at + 5]);
    size_t len = get_be(d, at + 6, 2);
    // The stated length has to match exactly, so datagrams with trailing bytes are discarded as
    // well as short ones.
    if (d.size() != at + 8 + len) return;
    std::string payload = d.substr(at + 8, len);
    auto it = c.sessions.find(sid);
    // Sessions exist only after hysteria_request created them, so an unknown id is ignored here
    // while the other protocols open a session for it.
    if (it == c.sessions.end()) return;
    auto& sess = it->second;
    if (count > 1) {
      if (sess->assembling != mid || sess->parts.size() != count) {
        sess->assembling = mid;
        sess->parts.assign(count, std::nullopt);
      }
      if (frag >= count) return;
      sess->parts[frag] = payload;
      std::string whole;
      for (auto& p : sess->parts) {
        if (!p) return;
        whole += *p;
      }
      sess->parts.clear();
      payload = whole;
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return;
    sess->sock->send_to(asio::buffer(payload), udp::endpoint(ip, port), 0, ec);
  }

  // Carries answers of one UDP session back to the client, split to fit datagrams of at most 1200
  // bytes. Runs until the session's socket closes; its own references keep session and connection
  // alive until then.
  asio::awaitable<void> udp_back(std::shared_ptr<Conn> c, uint32_t sid, std::shared_ptr<UdpS> sess) {
    std::string buf(65536, '\0');
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await sess->sock->async_receive_from(asio::buffer(buf), from,
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c->closed) co_return;
      if (o.misbehave == "bad-datagrams" && !sess->via_stream) {
        // The broken datagrams go ahead of the real answer, so a test can see that the client
        // survives them and still gets the good one.
        for (auto& d : bad_datagrams(sid, from, sess->packet)) c->datagrams.push_back(std::move(d));
      }
      if (tuic()) {
        uint16_t pid = sess->packet++;
        std::string addr;
        put_tuic_addr(addr, from);
        if (sess->via_stream) {
          std::string d = tuic_packet(sid, pid, 1, 0, addr, std::string_view(buf.data(), n));
          int64_t id = -1;
          // Without a free stream the answer is lost, as a UDP packet may be, and the session goes
          // on.
          if (ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr) != 0) continue;
          auto s = stream(*c, id);
          queue(*c, *s, std::move(d), true);
        } else {
          size_t room = 1200 - 4 - 10 - addr.size();
          // Rounds up, and an empty packet still makes one datagram. With a 7-byte IPv4 address
          // room is 1179, so 3000 bytes become 1179, 1179 and 642.
          size_t count = std::max<size_t>(1, (n + room - 1) / room);
          for (size_t i = 0; i < count; ++i) {
            std::string_view part(buf.data() + i * room, std::min(room, n - i * room));
            // Only the first fragment names the source; the others carry the one-byte "none"
            // address, mirroring what tuic_command expects from clients.
            c->datagrams.push_back(tuic_packet(sid, pid, count, i, i == 0 ? addr : std::string("\xff"), part));
          }
        }
        flush(c);
        continue;
      }
      if (hysteria()) {
        std::string head;
        for (int k = 3; k >= 0; --k) head += static_cast<char>((sid >> (8 * k)) & 0xFF);
        std::string host = from.address().to_string();
        put_u16(head, host.size());
        head += host;
        put_u16(head, from.port());
        size_t room = 1200 - head.size() - 6;
        size_t count = std::max<size_t>(1, (n + room - 1) / room);
        // A message that fits one datagram has id 0; only fragmented ones use up an id.
        uint16_t mid = count > 1 ? sess->packet++ : 0;
        for (size_t i = 0; i < count; ++i) {
          size_t len = std::min(room, n - i * room);
          std::string d = head;
          put_u16(d, mid);
          d += static_cast<char>(i);
          d += static_cast<char>(count);
          put_u16(d, len);
          d.append(buf.data() + i * room, len);
          c->datagrams.push_back(std::move(d));
        }
        flush(c);
        continue;
      }
      std::string addr = from.address().to_string() + ":" + std::to_string(from.port());
      std::string tail;
      put_varint(tail, addr.size());
      tail += addr;
      size_t room = 1200 - 4 - 8 - tail.size();
      size_t count = (n + room - 1) / room;
      if (count == 0) count = 1;
      uint16_t pid = sess->packet++;
      for (size_t i = 0; i < count; ++i) {
        std::string d;
        for (int k = 3; k >= 0; --k) d += static_cast<char>((sid >> (8 * k)) & 0xFF);
        d += static_cast<char>(pid >> 8);
        d += static_cast<char>(pid & 0xFF);
        d += static_cast<char>(i);
        d += static_cast<char>(count);
        d += tail;
        d.append(buf.data() + i * room, std::min(room, n - i * room));
        c->datagrams.push_back(std::move(d));
      }
      flush(c);
    }
  }

  // Datagrams of session `sid` a client must drop, each broken another way, ending with a message in
  // fragments that add up to more than any UDP packet holds. `packet` moves past the ids they use.
  std::vector<std::string> bad_datagrams(uint32_t sid, const udp::endpoint& from, uint16_t& packet) {
    std::vector<std::string> out;
    std::string chunk(1100, 'o');
    constexpr size_t kOversized = 60;  // 60 * 1100 bytes > 65535
    if (tuic()) {
      std::string addr;
      put_tuic_addr(addr, from);
      // Works on a copy, so each case breaks one thing in an otherwise valid packet. The offsets
      // are those of tuic_packet: 0 version, 6 fragment count, 8 and 9 size, 10 address type.
      auto with = [](std::string d, size_t at, char v) {
        d[at] = v;
        return d;
      };
      std::string good = tuic_packet(sid, packet++, 1, 0, addr, "bad");
      out.push_back(with(good, 0, '\x04'));                           // another version
      out.push_back(with(with(good, 8, '\xff'), 9, '\xff'));          // claims 65535 bytes
      out.push_back(with(good, 10, '\x07'));                          // unknown address type
      out.push_back(with(good, 6, '\x00'));                           // no fragments
      out.push_back(tuic_packet(sid, packet++, 2, 2, addr, "bad"));   // fragment past the count
      out.push_back(tuic_packet(sid, packet++, 1, 0, "\xff", "bad"));  // no source address
      // The explicit length is needed as the text starts with a zero byte. It reads as a domain of
      // length 0 with port 53.
      out.push_back(tuic_packet(sid, packet++, 1, 0, std::string("\x00\x00\x00\x35", 4), "bad"));  // empty name
      out.push_back(good.substr(0, 7));                               // cut short
      // All 60 share one id, so a client that joins them without a limit reaches 66000 bytes.
      uint16_t pid = packet++;
      for (size_t i = 0; i < kOversized; ++i) {
        out.push_back(tuic_packet(sid, pid, kOversized, i, i == 0 ? addr : std::string("\xff"), chunk));
      }
      return out;
    }
    if (hysteria()) {
      std::string head;
      for (int k = 3; k >= 0; --k) head += static_cast<char>((sid >> (8 * k)) & 0xFF);
      std::string host = from.address().to_string();
      // The claimed length is separate from the data so that the two can disagree, and the host is
      // a parameter so that it can be overlong.
      auto message = [&](const std::string& h, uint16_t id, size_t frag, size_t count, size_t claimed,
                         const std::string& data) {
        std::string d = head;
        put_u16(d, h.size());
        d += h;
        put_u16(d, from.port());
        put_u16(d, id);
        d += static_cast<char>(frag);
        d += static_cast<char>(count);
        put_u16(d, claimed);
        return d + data;
      };
      out.push_back(head.substr(0, 5));                                  // cut short
      out.push_back(message(std::string(300, 'h'), 0, 0, 1, 3, "bad"));  // a host longer than any
      out.push_back(message(host, 0, 0, 1, 60000, "bad"));               // claims more than it has
      out.push_back(message(host, 0, 0, 0, 3, "bad"));                   // no fragments
      out.push_back(message(host, packet++, 2, 2, 3, "bad"));            // fragment past the count
      uint16_t pid = packet++;
      for (size_t i = 0; i < kOversized; ++i) out.push_back(message(host, pid, i, kOversized, chunk.size(), chunk));
      return out;
    }
    // Takes the address field ready encoded, length included, which lets the cases below pass a
    // length that does not fit or text that is no address.
    auto message = [&](uint16_t id, size_t frag, size_t count, const std::string& addr_field, const std::string& data) {
      std::string d;
      for (int k = 3; k >= 0; --k) d += static_cast<char>((sid >> (8 * k)) & 0xFF);
      d += static_cast<char>(id >> 8);
      d += static_cast<char>(id & 0xFF);
      d += static_cast<char>(frag);
      d += static_cast<char>(count);
      return d + addr_field + data;
    };
    std::string addr = from.address().to_string() + ":" + std::to_string(from.port());
    std::string field;
    put_varint(field, addr.size());
    field += addr;
    std::string too_long;
    put_varint(too_long, 4000);
    std::string not_address;
    put_varint(not_address, 7);
    not_address += "garbage";
    out.push_back(message(0, 0, 1, field, "").substr(0, 8));  // cut short
    out.push_back(message(0, 0, 1, too_long + addr, "bad"));  // an address longer than the datagram
    out.push_back(message(0, 0, 1, not_address, "bad"));      // no host:port
    out.push_back(message(packet++, 3, 2, field, "bad"));     // fragment past the count
    uint16_t pid = packet++;
    for (size_t i = 0; i < kOversized; ++i) out.push_back(message(pid, i, kOversized, field, chunk));
    return out;
  }

  // Builds one packet command. `addr` is already encoded, and the session id and the payload size
  // are written as 16 bits each. `total` and `frag` take one byte each, which limits a message to
  // 255 fragments.
  static std::string tuic_packet(uint32_t assoc, uint16_t pid, size_t total, size_t frag, const std::string& addr,
                                 std::string_view payload) {
    std::string d = {'\x05', '\x02'};
    d += static_cast<char>(assoc >> 8 & 0xFF);
    d += static_cast<char>(assoc & 0xFF);
    d += static_cast<char>(pid >> 8);
    d += static_cast<char>(pid & 0xFF);
    d += static_cast<char>(total);
    d += static_cast<char>(frag);
    d += static_cast<char>(payload.size() >> 8);
    d += static_cast<char>(payload.size() & 0xFF);
    d += addr;
    d += payload;
    return d;
  }

  // Builds up to 256 packets from the queues, sends them as a batch and sets the timer again. Each
  // packet is filled by the inner loop: datagrams first, then streams in turn, then whatever
  // ngtcp2 itself has to say.
  void flush(const std::shared_ptr<Conn>& c) {
    if (c->closed) return;
    // Streams held up by flow control during this call. They stay in `pending` but are passed
    // over, or the loop would try them forever.
    std::set<int64_t> blocked;
    std::vector<std::string> batch;
    for (int packets = 0; packets < 256; ++packets) {
      std::string out(1500, '\0');
      ngtcp2_ssize n = 0;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      uint64_t ts = now_ns();
      for (;;) {
        if (!c->datagrams.empty()) {
          int accepted_dgram = 0;
          ngtcp2_vec v{reinterpret_cast<uint8_t*>(c->datagrams.front().data()), c->datagrams.front().size()};
          // The MORE flag lets ngtcp2 keep the packet open: WRITE_MORE means there is room left
          // and the next write call must continue in the same buffer.
          n = ngtcp2_conn_writev_datagram(c->conn, &ps.path, &pi, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                          &accepted_dgram, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
          // A datagram that did not fit stays at the front for the next packet. One that ngtcp2
          // rejects as invalid is discarded, since it would otherwise hold up all behind it.
          if (accepted_dgram != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT) c->datagrams.pop_front();
          if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
          break;
        }
        std::shared_ptr<StreamS> s;
        // Looks at each pending stream at most once, so it ends even when all are blocked. Ids
        // with nothing to send or without a stream are removed on the way; the chosen one is left
        // at the front.
        for (size_t tries = c->pending.size(); tries > 0 && !c->pending.empty(); --tries) {
          int64_t id = c->pending.front();
          auto it = c->streams.find(id);
          bool has = it != c->streams.end() &&
                     (it->second->tx_sent < it->second->tx_end || (it->second->fin && !it->second->fin_sent));
          c->pending.pop_front();
          if (!has) continue;
          c->pending.push_front(id);
          if (blocked.count(id) != 0) {
            c->pending.pop_front();
            c->pending.push_back(id);
            continue;
          }
          s = it->second;
          break;
        }
        if (!s) {
          // Stream -1 means no stream data: this writes acknowledgements and window updates, and
          // completes a packet that earlier calls left open.
          n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                        nullptr, 0, -1, nullptr, 0, ts);
          break;
        }
        std::vector<ngtcp2_vec> vecs;
        uint64_t at = s->tx_base;
        // Gathers the bytes not yet given to ngtcp2. With tx_base 1000, chunks of 500 and 300 and
        // tx_sent 1200, the first chunk is entered 200 bytes in, giving pieces of 300 and 300.
        for (auto& ch : s->tx) {
          uint64_t end = at + ch.size();
          if (end > s->tx_sent) {
            size_t skip = static_cast<size_t>(s->tx_sent > at ? s->tx_sent - at : 0);
            vecs.push_back({reinterpret_cast<uint8_t*>(ch.data()) + skip, ch.size() - skip});
          }
          at = end;
        }
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (s->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        // Stays -1 when no stream frame was written, while 0 is a frame without data, which is how
        // a lone end of stream goes out.
        ngtcp2_ssize used = -1;
        n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                      &used, flags, s->id, vecs.data(), vecs.size(), ts);
        if (used >= 0) {
          s->tx_sent += static_cast<uint64_t>(used);
          // ngtcp2 sets the end only on a frame that reaches the last byte offered, so it is sent
          // exactly when tx_sent arrives at tx_end.
          if (s->fin && s->tx_sent == s->tx_end) s->fin_sent = true;
        }
        // The front is still this stream. Taking it off and adding it at the back lets the next
        // stream have the rest of the packet or the next one.
        c->pending.pop_front();
        if (s->tx_sent < s->tx_end || (s->fin && !s->fin_sent)) c->pending.push_back(s->id);
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Blocked streams wait for the next round; a shut one is forgotten.
          if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->tx_sent = s->tx_end, s->fin_sent = true;
          blocked.insert(s->id);
          continue;
        }
        break;
      }
      if (n < 0) {
        // The connection is beyond use, but packets built before the error are valid and still go
        // out.
        send_batch(*c, batch);
        drop(c);
        return;
      }
      // Nothing to send, or congestion control and pacing do not allow more at the moment; the
      // timer or the next acknowledgement brings flush back.
      if (n == 0) break;
      out.resize(static_cast<size_t>(n));
      if (!o.obfs_password.empty() && hysteria()) {
        // A fresh random salt per packet. The packet is masked before the salt is put in front, so
        // the salt stays readable for the receiver.
        unsigned char salt[16];
        randombytes_buf(salt, 16);
        xor_sha256(out, o.obfs_password, salt);
        out.insert(0, reinterpret_cast<char*>(salt), 16);
      } else if (!o.obfs_password.empty()) {
        unsigned char salt[8];
        randombytes_buf(salt, 8);
        salamander(out, o.obfs_password, salt);
        out.insert(0, reinterpret_cast<char*>(salt), 8);
      }
      batch.push_back(std::move(out));
    }
    send_batch(*c, batch);
    // Tells ngtcp2 when the burst left, which it uses to pace the next one. It has to come before
    // arm, as the expiry depends on it.
    ngtcp2_conn_update_pkt_tx_time(c->conn, now_ns());
    arm(c);
  }

  // Sends runs of equal-sized packets as one buffer the kernel cuts up (UDP segmentation offload);
  // datagram by datagram where that is refused.
  void send_batch(Conn& c, const std::vector<std::string>& batch) {
    auto& sock = *socks[c.via];
    size_t i = 0;
    while (i < batch.size()) {
      size_t seg = batch[i].size(), bytes = 0, j = i;
      // A run holds packets of one size, and only its last may be shorter, because the kernel cuts
      // at fixed steps. Sizes 1452, 1452, 900, 1452 go as a run of three and a single packet. At
      // 1452 bytes the 65000 limit ends a run after 44 packets, before the limit of 64.
      while (gso && j < batch.size() && j - i < 64 && bytes + batch[j].size() <= 65000 && batch[j].size() <= seg) {
        bytes += batch[j].size();
        ++j;
        if (batch[j - 1].size() < seg) break;
      }
      if (j - i > 1) {
        std::vector<iovec> iov;
        for (size_t k = i; k < j; ++k) iov.push_back({const_cast<char*>(batch[k].data()), batch[k].size()});
        char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = c.peer.data();
        m.msg_namelen = static_cast<socklen_t>(c.peer.size());
        m.msg_iov = iov.data();
        m.msg_iovlen = iov.size();
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&m);
        // The control message carries the segment size in 16 bits; the kernel splits the joined
        // buffers into datagrams of that size.
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto s16 = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
        if (::sendmsg(sock.native_handle(), &m, MSG_DONTWAIT) >= 0) {
          i = j;
          continue;
        }
        // These errors mean offload does not work here, so it is turned off for good. Others, such
        // as a full socket buffer, only send this one packet plainly and try a run again from the
        // next.
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) gso = false;
      }
      boost::system::error_code ec;
      // A send error is ignored: to QUIC it is a lost packet, and loss recovery sends the contents
      // again.
      sock.send_to(asio::buffer(batch[i]), c.peer, 0, ec);
      ++i;
    }
  }

  void arm(const std::shared_ptr<Conn>& c) {
    uint64_t exp = ngtcp2_conn_get_expiry(c->conn);
    uint64_t now = now_ns();
    // A time already past fires at once. The cap of one hour is for "no expiry", which ngtcp2
    // reports as the largest 64-bit value and which would not fit the signed duration.
    auto delay = std::chrono::nanoseconds(exp > now ? std::min<uint64_t>(exp - now, 3600ULL * 1000000000ULL) : 0);
    // Setting a new time cancels the earlier wait, whose handler sees the error and returns, so at
    // most one timer is live per connection.
    c->timer->expires_after(delay);
    c->timer->async_wait([this, c](boost::system::error_code ec) {
      if (ec || c->closed) return;
      // Handles lost packets, delayed acknowledgements and the idle timeout. An error means the
      // connection is over; otherwise flush sends what became due and arms the timer again.
      if (ngtcp2_conn_handle_expiry(c->conn, now_ns()) != 0) {
        drop(c);
        return;
      }
      flush(c);
    });
  }
};

// The sockets are bound while Impl is constructed, before the thread starts, so a client can send
// to ports() as soon as this returns.
QuicServer::QuicServer(QuicServerOptions o) : impl_(std::make_shared<Impl>(std::move(o))) {
  impl_->start();
}

QuicServer::~QuicServer() {
  // The teardown runs on the io thread because sockets and connections have no lock. The raw
  // pointer is enough: join below keeps this object until the thread has finished.
  asio::post(impl_->io, [i = impl_.get()] {
    for (auto& s : i->socks) s->close();
    // drop erases from `conns`, so the loop runs over a copy, which also keeps each connection
    // alive while it is taken down.
    auto all = i->conns;
    for (auto& [ep, c] : all) i->drop(c);
    i->io.stop();
  });
  impl_->thread.join();
}

// Needs no lock, unlike the accessors below: the list is filled before the thread starts and does
// not change afterwards.
const std::vector<uint16_t>& QuicServer::ports() const { return impl_->ports; }
int QuicServer::refused_logins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}
int QuicServer::accepted_logins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
int QuicServer::dropped_packets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}
int QuicServer::early_data_bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->early_bytes;
}
int QuicServer::early_data_accepted() const {
  std::lock_guard lock(impl_->mu);
  // Counts distinct ClientHellos whose early data was let in, not bytes; early_data_bytes gives
  // those.
  return static_cast<int>(impl_->early_seen.size());
}
int QuicServer::early_data_refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->early_refused;
}
int QuicServer::heartbeats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heartbeats;
}
int QuicServer::dissociations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dissociations;
}
std::vector<std::string> QuicServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returned as a copy made under the lock, so a test can go through it while the server records
  // more.
  return impl_->requests;
}
int QuicServer::questions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->questions;
}
size_t QuicServer::ports_seen() const {
  std::lock_guard lock(impl_->mu);
  // The number of different server ports that received a datagram, which shows whether a client
  // really moved between them.
  return impl_->seen.size();
}

}  // namespace zv::test::quic
