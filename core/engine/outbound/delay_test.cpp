/*
 * Times an HTTP or HTTPS request through an outbound and keeps the recent results by tag. A probe
 * parses the URL, dials its host through the outbound, adds TLS for https, sends the request and
 * stops the clock once a status line has been read. `url_test` accepts just a 204, and
 * `test_outbounds` runs it over a list of outbounds through a few coroutines that share one round
 * state. Delays are in milliseconds, and a recorded 0 means the test failed.
 */
#include "engine/outbound/delay_test.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/base/stream.hpp"
#include "engine/config/context.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kHistoryKeep = 10;
constexpr const char* kValuesKey = "engine.delay_history";

struct HttpUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string host_header;
  Destination to;
  std::string target;
};

Result<HttpUrl> parse_http_url(std::string_view url) {
  HttpUrl out;
  std::string_view rest;
  if (url.substr(0, 7) == "http://") {
    rest = url.substr(7);
  } else if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
    out.tls = true;
  } else {
    return fail(fmt::format("invalid test URL: {}", url));
  }
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (out.target.empty() || out.target[0] != '/') out.target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail(fmt::format("invalid test URL: {}", url));
  // The host and target enter the request unescaped, so a space or line break here would change
  // the request line or the headers.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail(fmt::format("invalid test URL: {}", url));
  }
  std::string_view host = authority;
  uint16_t port = out.tls ? 443 : 80;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon starts a port just when it follows the last bracket; those inside a bare "[::1]"
  // belong to the address and leave the default port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    std::string_view p = authority.substr(colon + 1);
    unsigned v = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    // Parsing must consume the whole text, so "80x" and an empty port are refused. 70000 fits in
    // `v` and is caught by the range check.
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v == 0 || v > 65535) {
      return fail(fmt::format("invalid test URL: {}", url));
    }
    port = static_cast<uint16_t>(v);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail(fmt::format("invalid test URL: {}", url));
  out.host = std::string(host);
  out.host_header = std::string(authority);
  out.to = Destination::parse_host(host, port);
  return out;
}

// TLS contexts by server name: building one loads the system's roots, too slow to repeat for every test.
Result<std::shared_ptr<TlsConnector>> connector_for(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<TlsConnector>> cache;
  // Held while the connector is built, so concurrent tests of one name build it once.
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  TlsOptions o;
  o.enabled = true;
  o.server_name = name;
  // The probe writes and reads HTTP/1.1 text, so no other protocol may be negotiated.
  o.alpn = {"http/1.1"};
  auto c = TlsConnector::create(o, name);
  // Failures are not cached; the next call for this name tries again.
  if (!c) return c;
  // Bounds the cache by dropping it whole. Connectors already handed out live on through their
  // shared_ptr.
  if (cache.size() >= 64) cache.clear();
  cache.emplace(name, *c);
  return c;
}

task<Result<HttpProbe>> probe_once(Outbound& outbound, HttpUrl u, std::string method,
                                   std::chrono::milliseconds timeout) {
  // Started before the dial, so the reported time covers connecting, TLS and the wait for the
  // status line.
  auto begin = std::chrono::steady_clock::now();
  Metadata m;
  m.network = Network::tcp;
  m.destination = u.to;
  auto conn = co_await outbound.dial(m);
  if (!conn) co_return fail(conn.error());
  StreamPtr s = std::move(*conn);
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  // The dial has used part of the timeout: 300 ms of 1000 leaves 700. The floor of 1 ms keeps the
  // remainder positive when the dial took it all.
  Deadline deadline(co_await asio::this_coro::executor, std::max(left, std::chrono::milliseconds(1)));
  deadline.watch(s.get());
  if (u.tls) {
    auto c = connector_for(u.host);
    if (!c) {
      s->close();
      co_return fail(c.error());
    }
    auto t = co_await (*c)->handshake(std::move(s), deadline);
    if (!t) co_return fail(deadline.expired() ? std::string("timeout") : t.error());
    s = std::move(*t);
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vesmark-core\r\nConnection: close\r\n\r\n",
                                method, u.target, u.host_header);
  std::string head;
  try {
    co_await s->write_all(asio::buffer(req));
    char buf[512];
    // The search covers everything received, so a CRLF split between two reads is still found. A
    // peer that closes early or sends over 4096 bytes without one ends the loop, and the check
    // below rejects the reply.
    while (head.find("\r\n") == std::string::npos) {
      size_t n = co_await s->read_some(asio::buffer(buf));
      if (n == 0) break;
      head.append(buf, n);
      if (head.size() > 4096) break;
    }
  } catch (const boost::system::system_error& e) {
    s->close();
    co_return fail(deadline.expired() ? std::string("timeout") : e.code().message());
  }
  deadline.cancel();
  s->close();
  auto eol = head.find("\r\n");
  if (eol == std::string::npos || head.compare(0, 5, "HTTP/") != 0) co_return fail("invalid HTTP response");
  auto sp = head.find(' ');
  unsigned status = 0;
  // The three characters after the first space must lie before the line's end. In "HTTP/1.1 204"
  // the space is at 8 and the line ends at 12, which just fits. The npos test comes first because
  // adding 4 to npos would wrap.
  if (sp == std::string::npos || sp + 4 > eol) co_return fail("invalid HTTP response");
  auto parsed = std::from_chars(head.data() + sp + 1, head.data() + sp + 4, status);
  if (parsed.ec != std::errc() || parsed.ptr != head.data() + sp + 4 || status < 100) {
    co_return fail("invalid HTTP response");
  }
  co_return HttpProbe{status, std::chrono::steady_clock::now() - begin};
}

}  // namespace

// Creates the tag's list on first use and drops the oldest entries beyond kHistoryKeep.
void DelayHistory::add(const std::string& tag, uint32_t delay) {
  std::lock_guard lock(mu_);
  auto& h = by_tag_[tag];
  h.push_back({std::chrono::system_clock::now(), delay});
  while (h.size() > kHistoryKeep) h.pop_front();
}

// Returns a copy, so the caller can walk it without the lock while tests keep adding.
std::deque<DelayHistory::Entry> DelayHistory::get(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? std::deque<Entry>{} : it->second;
}

std::optional<DelayHistory::Entry> DelayHistory::last(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::shared_ptr<DelayHistory> delay_history(ServiceContext& ctx) {
  static std::mutex mu;
  // Makes looking up and filling the slot one step, so two first callers get the same history.
  std::lock_guard lock(mu);
  auto& slot = ctx.values()[kValuesKey];
  if (!slot.has_value()) slot = std::make_shared<DelayHistory>();
  return std::any_cast<std::shared_ptr<DelayHistory>>(slot);
}

// Uses the probe's own parser, so a URL accepted here will not be refused as invalid when tested.
// Opens no connection.
Status check_test_url(std::string_view url) {
  auto u = parse_http_url(url);
  if (!u) return std::move(u).take_error();
  return {};
}

task<Result<HttpProbe>> http_probe(Outbound& outbound, std::string url, std::string method,
                                   std::chrono::milliseconds timeout) {
  auto u = parse_http_url(url);
  if (!u) co_return fail(u.error());
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Whichever finishes first cancels the other. This timer also bounds the dial, which runs before
  // the probe's own deadline exists.
  auto r = co_await (probe_once(outbound, std::move(*u), std::move(method), timeout) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail("timeout");
  co_return std::get<0>(std::move(r));
}

task<Result<uint32_t>> url_test(Outbound& outbound, std::string url, std::chrono::milliseconds timeout) {
  auto r = co_await http_probe(outbound, std::move(url), "GET", timeout);
  if (!r) co_return std::move(r).take_error();
  if (r->status != 204) co_return fail(fmt::format("unexpected status {}", r->status));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r->elapsed).count();
  // A success under one millisecond truncates to 0, which would read as a failure, so it is raised
  // to 1.
  co_return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, UINT32_MAX));
}

// The members are raw pointers and must outlive the round. The result has an entry for each tag;
// if two members share a tag, the later finisher's delay stays.
task<std::map<std::string, uint32_t>> test_outbounds(std::shared_ptr<DelayHistory> history,
                                                     std::vector<Outbound*> members, std::string url,
                                                     std::chrono::milliseconds timeout) {
  // Groups can hold hundreds of members; a few tests at a time keep a round from opening them all at once.
  constexpr size_t kParallel = 8;
  struct Round {
    explicit Round(const asio::any_io_executor& e) : done(e) {}
    // Used as a signal, not a clock: it is set never to expire, and the last worker cancels it to
    // wake the waiting caller.
    asio::steady_timer done;
    std::vector<Outbound*> members;
    size_t next = 0;
    size_t workers = 0;
    std::map<std::string, uint32_t> results;
  };
  auto ex = co_await asio::this_coro::executor;
  auto round = std::make_shared<Round>(ex);
  round->done.expires_at(asio::steady_timer::time_point::max());
  round->members = std::move(members);
  // With no members no worker would start, and nothing would end the wait below.
  if (round->members.empty()) co_return std::map<std::string, uint32_t>{};
  // Every worker runs on this executor, so the round's state needs no lock.
  auto worker = [](std::shared_ptr<Round> r, std::shared_ptr<DelayHistory> h, std::string u,
                   std::chrono::milliseconds t) -> task<void> {
    while (r->next < r->members.size()) {
      // The index advances before the coroutine suspends, so no two workers take the same member.
      // With 20 members, 8 start at once and each worker picks up another as it finishes.
      Outbound* m = r->members[r->next++];
      auto d = co_await url_test(*m, u, t);
      uint32_t delay = d ? *d : 0;
      h->add(m->tag(), delay);
      r->results[m->tag()] = delay;
    }
    if (--r->workers == 0) r->done.cancel();
  };
  // Set in full before the first spawn; counting up one by one could let an early finisher reach 0
  // while others had yet to start.
  round->workers = std::min(kParallel, round->members.size());
  for (size_t i = 0; i < round->workers; ++i) asio::co_spawn(ex, worker(round, history, url, timeout), asio::detached);
  // The cancel arrives as an error code, which as_tuple returns as a value instead of throwing.
  co_await round->done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(round->results);
}

}  // namespace zv::engine
