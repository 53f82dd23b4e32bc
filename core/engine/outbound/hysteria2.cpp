// The hysteria2 outbound. One QUIC connection per server, authenticated by an HTTP/3 request
// (POST /auth carrying the password and our receive rate; the server answers status 233). TCP
// connections are QUIC streams opened by a request frame (0x401, address, padding) and its answer; UDP
// rides QUIC datagrams, one session id per association, fragmented when a datagram does not fit a
// packet. Packets may be obfuscated with "salamander" and may hop over a range of server ports.
// When `up_mbps` is given and the server accepts a rate, our sending is held to that rate over BBR (the
// protocol's own fixed-rate control needs a congestion hook the QUIC stack does not offer); otherwise
// QUIC's default congestion control runs.
#include <sodium.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/log.hpp"
#include "engine/base/stream.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/outbound/quic_frames.hpp"
#include "engine/outbound/quic_outbound.hpp"
#include "engine/transport/h3.hpp"
#include "engine/transport/quic.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

// Runs TCP and UDP traffic over a logged-in QUIC connection. login dials the server, authenticates
// and only then installs the datagram callback; dial and listen_packet both start by getting such
// a Session through connection(). A TCP dial opens a stream of its own and trades one request for
// one answer, while UDP associations share the connection's datagrams and are found by session id
// in the Session's table. The registration code at the end turns config into checked options and
// QUIC settings.
constexpr uint64_t kTcpRequest = 0x401;
constexpr int kAuthOk = 233;

struct Hysteria2Options : ServerOptions {
  std::string password;
  // An up_mbps of 0 means no send rate is set and cubic is used; a down_mbps of 0 is sent to the
  // server as "0".
  uint64_t up_mbps = 0, down_mbps = 0;
  std::string obfs_type, obfs_password;
  // One element per port, with ranges already expanded. When empty, login uses server_port and
  // sets no hop ports.
  std::vector<uint16_t> ports;
  Duration hop_interval = std::chrono::seconds(30);
  std::optional<TlsOptions> tls;
};

// The upper bound is exclusive: 64 and 512 give lengths from 64 to 511. max must not be below min,
// since the unsigned difference would wrap.
std::string random_padding(size_t min, size_t max) {
  size_t n = min + randombytes_uniform(static_cast<uint32_t>(max - min));
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string p(n, 'a');
  // sizeof also counts the terminating NUL; taking 1 off leaves the 62 letters and digits.
  for (auto& c : p) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return p;
}

// "host:port", IPv6 in brackets, as the protocol writes addresses.
std::string address_text(const Destination& d) { return d.to_string(); }

// ---- UDP ----

// One UDP association: a session id on the connection's datagrams.
class UdpSession final : public DatagramSession {
 public:
  using DatagramSession::DatagramSession;

  // Every fragment repeats the full header, address included, so each datagram can be parsed
  // alone; only the fragment index and the data differ.
  task<void> send(asio::const_buffer b, const Destination& to) override {
    std::string addr = address_text(to);
    std::string head_tail;
    write_quic_varint(head_tail, addr.size());
    head_tail += addr;
    // The 8 fixed bytes are session id (4), packet id (2), fragment index (1) and fragment count
    // (1); the address length and address follow them.
    size_t header = 8 + head_tail.size();
    size_t total = b.size(), per = 0;
    size_t count = fragments(total, header, "hysteria2", per);
    // All fragments of one packet share this id, which is how the receiver can group them. The
    // counter wraps from 65535 to 0.
    uint16_t packet_id = next_packet_++;
    const char* p = static_cast<const char*>(b.data());
    for (size_t i = 0; i < count; ++i) {
      size_t at = i * per;
      // With 2500 bytes and per = 1200 the three pieces are 1200, 1200 and 100 bytes. The inner
      // min keeps the unsigned subtraction from wrapping should at ever pass the end.
      size_t n = std::min(per, total - std::min(total, at));
      std::string d;
      d.reserve(header + n);
      for (int k = 3; k >= 0; --k) d += static_cast<char>((id_ >> (8 * k)) & 0xFF);
      d += static_cast<char>(packet_id >> 8);
      d += static_cast<char>(packet_id & 0xFF);
      // Index and count get one byte each, so count must not exceed 255.
      d += static_cast<char>(i);
      d += static_cast<char>(count);
      d += head_tail;
      d.append(p + at, n);
      conn_->send_datagram(std::move(d));
    }
    co_return;
  }

  // Reached from login's datagram callback once the session id has been matched; the base class
  // gets the packet id, index and count along with the sender's address.
  void deliver(const hysteria2::UdpMessage& m) {
    // A count of 0 is taken as an unfragmented message.
    DatagramSession::deliver(m.packet, m.count == 0 ? 0 : m.frag, m.count == 0 ? 1 : m.count, m.payload, &m.from);
  }

 private:
  uint16_t next_packet_ = 1;
};

// ---- the outbound ----

struct Session {
  QuicConnectionPtr conn;
  StreamPtr control;  // HTTP/3's control stream stays open for the connection's life
  // Set by authenticate from the server's reply and checked by listen_packet.
  bool udp = false;
  // The Session owns the table, and the datagram callback refers to it only weakly.
  std::shared_ptr<DatagramTable<UdpSession>> table = std::make_shared<DatagramTable<UdpSession>>();
};

class Hysteria2Outbound final : public QuicOutbound<Hysteria2Options, Session>,
                                public std::enable_shared_from_this<Hysteria2Outbound> {
 public:
  Hysteria2Outbound(ServiceContext& ctx, std::string tag, Hysteria2Options o, QuicClientOptions quic)
      : QuicOutbound("hysteria2", ctx, std::move(tag), std::move(o), std::move(quic)) {}

  task<Result<StreamPtr>> dial(Metadata& m) override {
    if (!supports(Network::tcp)) co_return fail(fmt::format("{}: TCP is not enabled", tag()));
    auto session = co_await connection(m);
    if (!session) co_return std::move(session).take_error();
    auto s = co_await (*session)->conn->open_stream();
    if (!s) co_return std::move(s).take_error();
    std::string request;
    // 0x401 is too large for a one-byte varint, so it goes out as the two bytes 44 01.
    write_quic_varint(request, kTcpRequest);
    std::string addr = address_text(m.destination);
    write_quic_varint(request, addr.size());
    request += addr;
    std::string padding = random_padding(64, 512);
    write_quic_varint(request, padding.size());
    request += padding;
    StreamPtr stream = std::move(*s);
    std::string buf;
    try {
      co_await stream->write_all(asio::buffer(request));
      // The answer: status, message, padding.
      hysteria2::TcpAnswer answer;
      // Each round parses the whole buffer again and, if the answer is incomplete, asks for at
      // least one byte more than it holds, so the loop either advances or ends with the stream.
      for (;;) {
        answer = hysteria2::read_tcp_answer(buf);
        if (answer.state == hysteria2::TcpAnswer::malformed) throw std::runtime_error("a malformed answer");
        if (answer.state != hysteria2::TcpAnswer::incomplete) break;
        if (!co_await read_at_least(*stream, buf, buf.size() + 1)) {
          co_return fail(fmt::format("{}: the server closed the stream before answering", name()));
        }
      }
      if (answer.state == hysteria2::TcpAnswer::refused) {
        co_return fail(fmt::format("{}: the server could not connect to {}: {}", name(), m.destination.to_string(),
                                   answer.message));
      }
      // used covers the answer alone. What remains is the destination's first data and is put back
      // in front of the stream below; dropping it would lose the start of the connection.
      buf.erase(0, answer.used);
    } catch (const std::exception& e) {
      co_return fail(fmt::format("{}: {}", name(), error_text(e)));
    }
    if (!buf.empty()) co_return with_prefix(std::move(stream), std::move(buf));
    co_return stream;
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
    auto session = co_await connection(m);
    if (!session) co_return std::move(session).take_error();
    auto s = *session;
    // Without this check an association would open normally although the server had said at login
    // that it does not relay UDP.
    if (!s->udp) co_return fail(fmt::format("{}: the server does not relay UDP", name()));
    // Ids start at 1 and are chosen on our side, so no stream or round trip is needed here. The
    // counter belongs to the outbound and not to the Session, so a new connection goes on
    // counting, and being atomic it gives concurrent callers different ids.
    co_return open_datagram_session(s->table, next_session_.fetch_add(1), s->conn);
  }

 private:
  task<Result<std::shared_ptr<Session>>> login(const Metadata& m) override {
    // A copy, because the hop ports are filled in and the options moved away, while quic_ must
    // stay intact for the next login.
    QuicClientOptions q = quic_;
    Destination server = Destination::parse_host(o_.server, o_.server_port);
    if (!o_.ports.empty()) {
      q.hop_ports = o_.ports;
      // The bound is exclusive, so the index always falls inside the list, which is not empty
      // here. A port list takes precedence over server_port.
      server.port = o_.ports[randombytes_uniform(static_cast<uint32_t>(o_.ports.size()))];
    }
    auto conn = co_await dial_quic(ctx_, dialer_, m, std::move(q), server);
    if (!conn) {
      // This compares the exact error text, so it must change together with the message in the
      // QUIC code; otherwise the hint about the password is lost.
      if (!o_.obfs_type.empty() && conn.error() == "quic: the handshake timed out") {
        co_return fail("the server did not answer the QUIC handshake (a wrong obfs password looks the same)");
      }
      co_return std::move(conn).take_error();
    }
    auto session = std::make_shared<Session>();
    session->conn = *conn;
    auto c = *conn;
    auto status = co_await authenticate(*session);
    if (!status) {
      c->close(0x100, {});
      co_return std::move(status).take_error();
    }
    // A strong pointer in the callback would keep the table alive for as long as the connection
    // holds the callback. Once the table is gone, late datagrams are ignored.
    std::weak_ptr<DatagramTable<UdpSession>> weak = session->table;
    c->on_datagram([weak](std::string_view d) {
      auto table = weak.lock();
      if (!table) return;
      hysteria2::UdpMessage m;
      // Datagrams that do not parse are dropped silently, and so are those whose session id is not
      // in the table, such as replies to an association that has already closed.
      if (!hysteria2::parse_udp_message(d, m)) return;
      if (auto target = table->find(m.session)) target->deliver(m);
    });
    co_return session;
  }

  // The HTTP/3 login: our control stream with empty settings, then POST /auth.
  task<Status> authenticate(Session& session) {
    auto& c = *session.conn;
    auto control = co_await h3_open_control(c);
    if (!control) co_return std::move(control).take_error();
    // HTTP/3 treats a closed control stream as a connection error, so the stream is moved into the
    // Session and not left to end with this function.
    session.control = std::move(*control);
    // Megabits per second become bytes per second: 100 gives 12,500,000.
    uint64_t rx = o_.down_mbps * 125000;
    H3Fields head = {{":method", "POST"},
                     {":scheme", "https"},
                     {":authority", "hysteria"},
                     {":path", "/auth"},
                     {"hysteria-auth", o_.password},
                     {"hysteria-cc-rx", std::to_string(rx)},
                     {"hysteria-padding", random_padding(64, 512)}};
    auto answer = co_await h3_request(c, head, {}, 0, true);
    if (!answer) co_return fail(fmt::format("login: {}", answer.error()));
    auto& headers = answer->headers;
    int status = answer->status;
    // An ordinary 200 is a failure too: only the protocol's own status shows that the login was
    // accepted.
    if (status != kAuthOk) {
      co_return fail(fmt::format("authentication refused by the server (HTTP status {}): wrong password?", status));
    }
    // Only the exact text "true" turns UDP on.
    session.udp = headers["hysteria-udp"] == "true";
    const std::string& server_rx = headers["hysteria-cc-rx"];
    uint64_t up = o_.up_mbps * 125000;
    // The lower rate wins: with up_mbps 50 (6,250,000 bytes per second) and a server limit of
    // 2,500,000 the latter is set. A limit of 0, or text that does not start with a number, leaves
    // our own rate; "auto" sets none.
    if (up > 0 && server_rx != "auto") {
      uint64_t limit = std::strtoull(server_rx.c_str(), nullptr, 10);
      c.set_send_rate(limit > 0 ? std::min(up, limit) : up);
    }
    co_return Status{};
  }

  std::atomic<uint32_t> next_session_{1};
};

// Each entry is a single port or a range with ":" or "-" between its ends: "20000-20002" adds
// 20000, 20001 and 20002. Overlapping ranges leave duplicates, which login then draws more often.
std::vector<uint16_t> read_ports(Object& o) {
  std::vector<uint16_t> ports;
  for (auto& [value, path] : o.list("server_ports")) {
    if (!value->is_string()) throw DecodeError(path, "a port range is text such as \"20000:30000\"");
    std::string text = value->get<std::string>();
    auto sep = text.find_first_of(":-");
    auto number = [&](std::string_view t) -> int {
      // At most five digits keep v at 99999 or below, well inside an int. -1 marks bad text,
      // including the empty half of "20000:" and the second separator in "1:2:3".
      if (t.empty() || t.size() > 5) return -1;
      int v = 0;
      for (char ch : t) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
      }
      return v >= 1 && v <= 65535 ? v : -1;
    };
    int from = number(sep == std::string::npos ? text : std::string_view(text).substr(0, sep));
    int to = sep == std::string::npos ? from : number(std::string_view(text).substr(sep + 1));
    if (from < 0 || to < 0 || to < from) throw DecodeError(path, fmt::format("not a port range: \"{}\"", text));
    // p is an int so that the loop can end at 65535; a uint16_t would wrap to 0 and never get past
    // it.
    for (int p = from; p <= to; ++p) ports.push_back(static_cast<uint16_t>(p));
  }
  return ports;
}

}  // namespace

void register_hysteria2_outbound(Registries& r) {
  if (sodium_init() < 0) return;  // no randomness: the type stays unknown rather than unsafe
  r.outbounds.add(
      "hysteria2",
      [](Object& o) {
        auto rec = std::make_shared<Hysteria2Options>();
        read_server_options(o, *rec);
        rec->password = o.string("password");
        rec->up_mbps = static_cast<uint64_t>(o.integer("up_mbps", 0, 1'000'000));
        rec->down_mbps = static_cast<uint64_t>(o.integer("down_mbps", 0, 1'000'000));
        // Without an obfs object the type stays empty, which the factory below takes as none. With
        // one, both a known type and a password are required.
        if (auto ob = o.object("obfs")) {
          rec->obfs_type = ob->string("type");
          rec->obfs_password = ob->string("password");
          if (rec->obfs_type != "salamander") {
            ob->fail("type", fmt::format("unknown obfuscation \"{}\" (only \"salamander\")", rec->obfs_type));
          }
          if (rec->obfs_password.empty()) ob->fail("password", "missing obfs password");
          ob->finish();
        }
        rec->ports = read_ports(o);
        rec->hop_interval = o.duration("hop_interval", std::chrono::seconds(30));
        if (o.has("hop_interval") && rec->hop_interval < std::chrono::seconds(1)) {
          o.fail("hop_interval", "must be at least 1s");
        }
        rec->tls = read_tls_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const Hysteria2Options&>(rec);
        if (o.password.empty()) return fail("missing password");
        // server_port may be missing when a port list is given, since login then takes its port
        // from the list.
        if (o.server_port == 0 && o.ports.empty()) return fail("missing server_port");
        // Leaving tls out is accepted; only a tls block that is explicitly disabled is refused.
        if (o.tls && !o.tls->enabled) return fail("tls: hysteria2 always runs over TLS");
        auto q = quic_options_from_tls(o.tls, o.server, {"h3"});
        if (!q) return std::move(q).take_error();
        // Decided from our setting alone, before the server has answered. If it later replies
        // "auto", BBR runs without a set rate.
        q->congestion = o.up_mbps > 0 ? CongestionControl::bbr : CongestionControl::cubic;
        q->hop_interval = o.hop_interval;
        if (!o.obfs_type.empty()) q->obfuscator = std::make_shared<hysteria2::Salamander>(o.obfs_password);
        return std::shared_ptr<Outbound>(std::make_shared<Hysteria2Outbound>(ctx, tag, o, std::move(*q)));
      });
}

}  // namespace zv::engine
