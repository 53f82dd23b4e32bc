/*
 * Carries one accepted connection from its first bytes to the end of its relay, and holds the
 * buffered reading and protocol detection used on the way. handle_tcp asks the router for a
 * decision, which may call back into a sniffer that reads from the client, then rejects, answers
 * DNS itself, or dials an outbound and relays. Sniffed bytes collect in one prefix that must reach
 * the next consumer before newer data, and one replied flag keeps the client from being answered
 * twice. ConnectionScope holds raw pointers to the live streams, so that a timeout or an outside
 * request can close them.
 */
#include "engine/inbound/session.hpp"

// GCC 12 at -O2 pairs Asio's coroutine-frame operator new (aligned_alloc) with its matching operator
// delete and wrongly reports them as mismatched (-Wmismatched-new-delete); the frames are freed correctly.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/route/router.hpp"
#include "engine/route/sniff.hpp"

namespace zv::engine {

ConnectionScope::ConnectionScope(ServiceContext& ctx, Metadata metadata, asio::any_io_executor ex)
    : ctx_(ctx), state_(std::make_shared<State>()), limit_(ex, [state = state_.get()] {
        if (state->alive) state->close_all();
      }) {
  // The registered closer holds only a weak pointer, so it can outlive the scope without keeping
  // its state alive. Posting to ex runs close_all on the connection's own executor, whoever asks
  // for the close, and alive is checked there because the scope may end in between.
  std::weak_ptr<State> weak = state_;
  tracked_ = ctx.connections().add(std::move(metadata), [weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock(); s && s->alive) s->close_all();
    });
  });
}

ConnectionScope::~ConnectionScope() {
  // Cleared first, so a close that still manages to lock the state does not touch stream pointers
  // that are about to dangle.
  state_->alive = false;
  ctx_.connections().remove(tracked_->id);
}

// The list does not own its streams: detach each one before it is destroyed. Detaching a stream
// that is not listed does nothing.
void ConnectionScope::attach(Stream* s) { state_->streams.push_back(s); }

void ConnectionScope::detach(Stream* s) { std::erase(state_->streams, s); }

void ConnectionScope::arm(std::chrono::nanoseconds timeout) { limit_.arm(timeout); }

void ConnectionScope::disarm() { limit_.disarm(); }

// Makes one read of at most 16384 bytes and never grows the buffer past limit: with 88 bytes held
// and a limit of 600, it asks for up to 512. False means either that the buffer is full or that
// the stream has ended.
task<bool> BufferedReader::fill(size_t limit) {
  size_t room = std::min<size_t>(limit > buf_.size() ? limit - buf_.size() : 0, 16384);
  if (room == 0) co_return false;
  size_t old = buf_.size();
  buf_.resize(old + room);
  size_t n = 0;
  try {
    n = co_await stream_.read_some(asio::buffer(buf_.data() + old, room));
  } catch (...) {
    // Drops the zero bytes added by resize, which would otherwise pass for received data.
    buf_.resize(old);
    throw;
  }
  buf_.resize(old + n);
  co_return n > 0;
}

task<bool> BufferedReader::need(size_t n) {
  // Reads ahead of what is needed: a SOCKS greeting or request then arrives in one read instead of one
  // per field, and whatever follows stays here for the next step.
  constexpr size_t kAhead = 512;
  while (buf_.size() < n) {
    // With 10 bytes held, need(20) reads up to a total of 522, while need(1000) reads up to 1000.
    // If the stream ends early, the bytes that did arrive stay in the buffer.
    bool more = co_await fill(std::max(n, buf_.size() + kAhead));
    if (!more) co_return false;
  }
  co_return true;
}

// Returns the line without its CRLF and leaves what follows in the buffer. An overlong line and an
// ended stream both give nullopt, with nothing consumed.
task<std::optional<std::string>> BufferedReader::line(size_t limit) {
  size_t scanned = 0;
  for (;;) {
    // Steps back one byte in case a read ended between CR and LF: after "GET\r" the next search
    // starts at index 3 and finds the pair once "\n" arrives.
    auto pos = buf_.find("\r\n", scanned > 0 ? scanned - 1 : 0);
    if (pos != std::string::npos) {
      if (pos > limit) co_return std::nullopt;
      std::string l = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      co_return l;
    }
    scanned = buf_.size();
    if (buf_.size() > limit) co_return std::nullopt;
    bool more = co_await fill(limit + 2);
    if (!more) co_return std::nullopt;
  }
}

namespace {

// Works on references to handle_tcp's own prefix and replied, so the bytes read and the answer
// given here are known there afterwards.
class ClientSniffer final : public Sniffer {
 public:
  ClientSniffer(Stream& client, std::string& prefix, bool& replied, const ReplyFn& reply)
      : client_(client), prefix_(prefix), replied_(replied), reply_(reply) {}

  task<void> sniff(Metadata& m, const std::vector<std::string>& which, Duration timeout) override {
    if (!m.protocol.empty()) co_return;
    // The client sends nothing before it has its answer, so give it now.
    if (!replied_) {
      // Set before the reply is awaited, so a failed reply is not followed by a second one. Once
      // success has been announced, a later rejection or dial failure can no longer be reported to
      // the client.
      replied_ = true;
      bool alive = co_await reply_(ConnectOutcome::connected, {});
      if (!alive) co_return;
    }
    struct Kind {
      const char* protocol;
      SniffResult (*sniff)(std::string_view, std::string&);
    };
    std::vector<Kind> kinds;
    // An empty list means all three kinds. Their order here decides which one wins if several
    // match.
    for (Kind k : {Kind{"tls", &sniff_tls}, Kind{"http", &sniff_http}, Kind{"dns", &sniff_dns_stream}}) {
      if (which.empty() || std::find(which.begin(), which.end(), k.protocol) != which.end()) kinds.push_back(k);
    }
    auto ex = co_await asio::this_coro::executor;
    // One timer serves the whole loop, so the timeout bounds all reads together, not each one.
    asio::steady_timer timer(ex, timeout);
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      bool more = false;
      // Bytes already in the prefix are tried before any read, so a client that sent early data
      // may need no waiting.
      for (const Kind& k : kinds) {
        std::string name;
        auto r = k.sniff(prefix_, name);
        if (r == SniffResult::found) {
          m.protocol = k.protocol;
          m.sniffed_domain = std::move(name);
          co_return;
        }
        more = more || r == SniffResult::need_more;
      }
      // Stops once no kind asks for more. The size is checked before reading, so the last read can
      // take the prefix from 32767 to 36863 bytes.
      if (!more || prefix_.size() >= 32768) co_return;
      char buf[4096];
      auto r = co_await (read_or_end(asio::buffer(buf)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return;
      size_t n = std::get<0>(r);
      if (n == 0) co_return;
      prefix_.append(buf, n);
    }
  }

 private:
  // `||` waits for its other side when one side fails, so a failed read must end as a result.
  task<size_t> read_or_end(asio::mutable_buffer b) {
    try {
      co_return co_await client_.read_some(b);
    } catch (const boost::system::system_error&) {
      co_return 0;
    }
  }

  Stream& client_;
  std::string& prefix_;
  bool& replied_;
  const ReplyFn& reply_;
};

}  // namespace

// Judges only the bytes already in first_; it neither reads nor waits, so the timeout goes unused.
task<void> DatagramSniffer::sniff(Metadata& m, const std::vector<std::string>& which, Duration) {
  auto wanted = [&](const char* p) { return which.empty() || std::find(which.begin(), which.end(), p) != which.end(); };
  // DNS is tried before STUN. For STUN, length bytes 00 08 match only a datagram of 28 bytes: a
  // 20-byte header and 8 more.
  if (wanted("dns") && is_dns_query(first_)) {
    m.protocol = "dns";
  } else if (wanted("stun") && first_.size() >= 20 && (static_cast<unsigned char>(first_[0]) & 0xc0) == 0 &&
             first_.substr(4, 4) == std::string_view("\x21\x12\xa4\x42", 4) &&
             ((static_cast<size_t>(static_cast<unsigned char>(first_[2])) << 8) | static_cast<unsigned char>(first_[3])) + 20 ==
                 first_.size()) {
    // A STUN message: two zero bits, the magic cookie, and a length that covers the rest exactly.
    m.protocol = "stun";
  }
  co_return;
}

task<void> handle_tcp(ServiceContext& ctx, ConnectionScope& scope, StreamPtr client, Metadata&& m,
                      std::string prefix, ReplyFn reply) {
  bool replied = false;
  auto& log = ctx.logger();
  // Declared before the guard below, so it is destroyed after the guard has detached it.
  StreamPtr upstream;
  // Streams leave the scope's close list before they are destroyed, whichever way this ends.
  struct Detach {
    // References, so the destructor sees the client as trackers may have replaced it, and an
    // upstream that stays null until a dial succeeds.
    ConnectionScope& scope;
    StreamPtr& a;
    StreamPtr& b;
    ~Detach() {
      if (a) scope.detach(a.get());
      if (b) scope.detach(b.get());
    }
  } detach{scope, client, upstream};
  RouteDecision d;
  {
    ClientSniffer sniffer(*client, prefix, replied, reply);
    try {
      d = co_await ctx.router().route(m, &sniffer);
    } catch (const boost::system::system_error&) {
      co_return;  // the client went away while being sniffed
    }
  }
  TrackedConnection& t = scope.tracked();
  if (d.kind == RouteDecision::Kind::reject) {
    log.info("inbound/{}[{}]: rejected connection from {} to {}{}", m.inbound_type, m.inbound_tag,
             Destination::from(m.source_ip, m.source_port).to_string(), m.destination.to_string(),
             d.rule ? " by rule " + d.rule->to_string() : std::string());
    // A drop decision ends the connection without any answer.
    if (!replied && !d.drop) co_await reply(ConnectOutcome::rejected, "rejected");
    co_return;
  }
  if (d.kind == RouteDecision::Kind::hijack_dns) {
    // DNS over the stream is answered here, by the engine's DNS router.
    log.debug("inbound/{}[{}]: DNS from {} to {} hijacked", m.inbound_type, m.inbound_tag,
              Destination::from(m.source_ip, m.source_port).to_string(), m.destination.to_string());
    if (!replied) {
      replied = true;
      bool alive = co_await reply(ConnectOutcome::connected, {});
      if (!alive) co_return;
    }
    // The prefix goes along because sniffing may already have read the start of the first query.
    co_await serve_dns_stream(ctx, *client, std::move(prefix), m);
    co_return;
  }
  Outbound& out = *d.outbound;
  t.set_route(listed_route(m, d));
  t.routed = true;
  for (const auto& tracker : ctx.connections().trackers()) {
    // Kept only for comparison and removal from the list, never dereferenced: the tracker takes
    // ownership and may have destroyed the old stream.
    Stream* before = client.get();
    client = tracker->routed_connection(std::move(client), m, d.rule.get(), out);
    if (client.get() != before) {
      scope.detach(before);
      if (!client) co_return;
      scope.attach(client.get());
    }
  }
  if (log.enabled(LogLevel::debug)) {
    log.debug("inbound/{}[{}]: connection from {} to {} via {}", m.inbound_type, m.inbound_tag,
              Destination::from(m.source_ip, m.source_port).to_string(), m.destination.to_string(), out.tag());
  }
  auto dialed = co_await out.dial(m);
  if (!dialed) {
    log.error("outbound/{}[{}]: {}", out.type(), out.tag(), dialed.error());
    if (!replied) co_await reply(ConnectOutcome::failed, dialed.error());
    co_return;
  }
  upstream = std::move(*dialed);
  // From here a close of the scope reaches both sides.
  scope.attach(upstream.get());
  if (!replied) {
    replied = true;
    bool alive = co_await reply(ConnectOutcome::connected, {});
    if (!alive) co_return;
  }
  // The client has had its answer by now, so a failed write or relay simply ends the connection.
  try {
    if (!prefix.empty()) {
      co_await upstream->write_all(asio::buffer(prefix));
      // These bytes bypass relay, so they are added to both upload counters by hand.
      t.upload += prefix.size();
      ctx.connections().upload_total += prefix.size();
    }
    // Swapping frees the memory, which clear() would keep for as long as the relay runs.
    std::string().swap(prefix);
    const auto& tune = ctx.tuning();
    co_await relay(*client, *upstream, t, ctx.connections().upload_total, ctx.connections().download_total,
                   RelayTiming{tune.tcp_idle_timeout, tune.half_close_timeout, tune.relay_buffer});
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace zv::engine
