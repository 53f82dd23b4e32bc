/*
 * Serves the Clash REST API over HTTP on an acceptor opened in start. accept_loop admits each
 * connection to a bounded table and spawns serve, which reads requests under a deadline, checks
 * the secret and hands the request to route, or turns the connection into an endless traffic
 * stream. route picks the handler, which reads or changes the engine through ServiceContext and
 * returns one JSON response. The table, the accept counter and the closed flag are shared under
 * mu, which is not held across a co_await. close runs shutdown on the engine's loop, and
 * coroutines keep Impl alive through their own shared pointer.
 */
#include "engine/api/controller.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <charconv>
#include <ctime>
#include <future>
#include <map>
#include <set>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "engine/base/accept.hpp"
#include "engine/base/connection.hpp"
#include "engine/config/context.hpp"
#include "engine/inbound/mixed.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using ojson = nlohmann::ordered_json;

namespace {

// Both limits are given to each request's parser; passing one ends the connection with a 431 or
// 413 answer.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;
// A request must arrive whole within this time, and a kept-alive connection must send its next one:
// connections that never finish a request would otherwise be held forever before any authorization.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// Open connections at most. When all are taken, a new one takes the place of the oldest that has not
// yet sent an authorized request; when every one has, the new one is closed as soon as it is accepted.
constexpr size_t kMaxConnections = 128;
// Once the table is this full, a connection that has not yet sent an authorized request gets this long
// for its next one, so that idle holders give their places up sooner.
constexpr size_t kCrowded = kMaxConnections * 3 / 4;
// kCrowded is 128 * 3 / 4 = 96, so from 96 open connections on this replaces the ten seconds for
// unproven ones.
constexpr auto kCrowdedDeadline = std::chrono::seconds(2);
constexpr auto kDefaultTestTimeout = std::chrono::seconds(5);

// ok is false and the result empty when an escape is cut short or not hexadecimal; other bytes
// pass through, '+' included. "a%20b" becomes "a b".
std::string percent_decode(std::string_view s, bool& ok) {
  std::string out;
  out.reserve(s.size());
  ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int v = 0;
      // Two characters have to follow the '%': with "%4", i + 2 = 2 is not below the size 2, so it
      // is refused.
      if (i + 2 >= s.size()) {
        ok = false;
        return {};
      }
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec != std::errc() || r.ptr != s.data() + i + 3) {
        ok = false;
        return {};
      }
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty segments vanish, so "/proxies//a/" gives "proxies" and "a". The parts are views into path,
// which must outlive them, and are still percent-encoded.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Pairs with a broken escape are dropped and the rest kept. emplace leaves the first value when a
// key repeats: "a=1&a=2" gives 1. A key without '=' gets an empty value.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Must come before decoding: a literal plus arrives as %2B and would otherwise turn into a
    // space too.
    std::replace(value.begin(), value.end(), '+', ' ');
    bool ok = true;
    std::string k = percent_decode(key, ok);
    if (!ok) continue;
    std::string v = percent_decode(value, ok);
    if (!ok) continue;
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// Clash-style display names of outbound types.
std::string display_type(const std::string& type) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"direct", "Direct"},           {"block", "Reject"},         {"selector", "Selector"},
      {"urltest", "URLTest"},         {"socks", "SOCKS"},          {"http", "HTTP"},
      {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"},          {"vless", "VLESS"},
      {"trojan", "Trojan"},           {"hysteria", "Hysteria"},    {"hysteria2", "Hysteria2"},
      {"tuic", "TUIC"},               {"wireguard", "WireGuard"},  {"shadowtls", "ShadowTLS"},
      {"anytls", "AnyTLS"},           {"dns", "DNS"},
  };
  if (auto it = names.find(type); it != names.end()) return it->second;
  return type;
}

// Compares through digests so the time taken says nothing about how much of the secret matched.
bool secret_matches(std::string_view given, std::string_view secret) {
  // Both digests have the same length, so inputs of different sizes can be compared by the
  // constant-time CRYPTO_memcmp, which needs equal lengths.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

ojson history_json(const std::deque<DelayHistory::Entry>& h) {
  ojson out = ojson::array();
  for (const auto& e : h) out.push_back(ojson{{"time", format_utc(e.time)}, {"delay", e.delay}});
  return out;
}

}  // namespace

// Splits off whole seconds for the calendar fields and prints the rest as three digits: 1005 ms
// after the epoch is 1970-01-01T00:00:01.005Z.
std::string format_utc(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Held by shared_ptr so that coroutines and posted handlers can outlast the ClashController; ctx
// is a plain reference and must stay valid for as long as they run.
struct ClashController::Impl : std::enable_shared_from_this<Impl> {
  Impl(ServiceContext& c, ClashApiOptions o)
      : ctx(c), options(std::move(o)), acceptor(c.io()), history(delay_history(c)) {}

  ServiceContext& ctx;
  ClashApiOptions options;
  tcp::acceptor acceptor;
  std::shared_ptr<DelayHistory> history;
  std::mutex mu;
  struct Slot {
    uint64_t order = 0;   // accepted as the order-th
    bool proven = false;  // has sent an authorized request
  };
  // Keyed by the socket that serve also holds, so a connection removed here lives on until its
  // coroutine ends.
  std::map<std::shared_ptr<tcp::socket>, Slot> sockets;
  uint64_t accepted = 0;
  bool closed = false;

  // Closes the longest-held connection that has sent no authorized request; false when there is none.
  bool evict_unproven() {
    // The caller holds mu. Closing the socket makes the pending read or write in serve fail, and
    // that coroutine then ends by itself; its own erase finds nothing left.
    auto oldest = sockets.end();
    for (auto it = sockets.begin(); it != sockets.end(); ++it)
      if (!it->second.proven && (oldest == sockets.end() || it->second.order < oldest->second.order)) oldest = it;
    if (oldest == sockets.end()) return false;
    boost::system::error_code ignored;
    oldest->first->shutdown(tcp::socket::shutdown_both, ignored);
    oldest->first->close(ignored);
    sockets.erase(oldest);
    return true;
  }

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  static Response reply(const Request& req, http::status status, const ojson& body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    // A 204 answer must not carry a body, so the null passed by no_content is not written.
    if (status != http::status::no_content) res.body() = body.dump() + "\n";
    // serve decides from this copied flag whether to read another request.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }
  static Response message(const Request& req, http::status status, const std::string& text) {
    return reply(req, status, ojson{{"message", text}});
  }
  static Response no_content(const Request& req) { return reply(req, http::status::no_content, nullptr); }

  bool authorized(const Request& req) const {
    // start accepts an empty secret only on a loopback address.
    if (options.secret.empty()) return true;
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string_view v = it->value();
    constexpr std::string_view bearer = "Bearer ";
    if (v.size() < bearer.size() || v.substr(0, bearer.size()) != bearer) return false;
    return secret_matches(v.substr(bearer.size()), options.secret);
  }

  task<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // shutdown closes the acceptor, which ends the loop here; other errors, such as a client
        // gone before it was accepted, only cost this round.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (out_of_descriptors(ec)) co_await refuse_pending(acceptor);
        continue;
      }
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      {
        std::lock_guard lock(mu);
        // shutdown may have emptied the table while this accept was completing; an entry added now
        // would miss that closing, so the socket is dropped.
        if (closed) continue;
        if (sockets.size() >= kMaxConnections && !evict_unproven()) {
          boost::system::error_code ignored;
          s->close(ignored);
          continue;
        }
        sockets.emplace(s, Slot{++accepted, false});
      }
      // Started after the lock is released, since serve takes the same non-recursive mutex.
      asio::co_spawn(acceptor.get_executor(), self->serve(self, s), asio::detached);
    }
  }

  // `self` keeps the state alive while the request runs.
  task<void> serve([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> s) {
    // Outlives the single request: bytes read beyond one message belong to the next one on this
    // connection.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      auto finished = std::make_shared<bool>(false);
      auto limit = kRequestDeadline;
      {
        std::lock_guard lock(mu);
        auto it = sockets.find(s);
        if (it != sockets.end() && !it->second.proven && sockets.size() >= kCrowded) limit = kCrowdedDeadline;
      }
      // Covers the idle wait and the whole read together, so sending bytes slowly does not extend
      // it.
      asio::steady_timer deadline(s->get_executor(), limit);
      deadline.async_wait([s, finished](boost::system::error_code tec) {
        // cancel cannot recall a handler that is already queued, and that one runs without an
        // error; finished, shared by pointer because the handler may run after this round, keeps
        // it from closing a connection whose request arrived.
        if (tec || *finished) return;
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      });
      auto [ec, n] = co_await http::async_read(*s, buf, parser, asio::as_tuple(asio::use_awaitable));
      *finished = true;
      deadline.cancel();
      if (ec) {
        std::optional<Response> refuse;
        // The read yielded no complete request, so an empty HTTP/1.1 one without keep-alive
        // supplies the version and closing flag that reply copies.
        Request dummy;
        dummy.version(11);
        dummy.keep_alive(false);
        if (ec == http::error::header_limit) {
          refuse = message(dummy, http::status::request_header_fields_too_large, "request header too large");
        } else if (ec == http::error::body_limit) {
          refuse = message(dummy, http::status::payload_too_large, "request body too large");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          // Reached for parser errors only: network errors have another category, and a peer that
          // closed between or within messages gets no answer.
          refuse = message(dummy, http::status::bad_request, "malformed request");
        }
        if (refuse) co_await http::async_write(*s, *refuse, asio::as_tuple(asio::use_awaitable));
        break;
      }
      Request req = parser.release();
      if (!authorized(req)) {
        auto res = message(req, http::status::unauthorized, "Unauthorized");
        auto [wec, wn] = co_await http::async_write(*s, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) break;
        // A refused connection may try again but stays unproven, so it can still be evicted.
        continue;
      }
      {
        std::lock_guard lock(mu);
        // Never reset: one authorized request exempts the connection from eviction and from the
        // crowded deadline for good. The entry can be missing after eviction or shutdown.
        if (auto it = sockets.find(s); it != sockets.end()) it->second.proven = true;
      }
      // These views, and the parts below, point into req, which must stay unchanged until the
      // response is made.
      std::string_view target = req.target();
      std::string_view path = target.substr(0, target.find('?'));
      std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
      auto parts = split_path(path);
      if (req.method() == http::verb::get && parts.size() == 1 && parts[0] == "traffic") {
        co_await traffic(*s);
        // The stream has no closing chunk, so the connection cannot carry another request.
        break;
      }
      Response res = co_await route(req, parts, parse_query(query));
      auto [wec, wn] = co_await http::async_write(*s, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
    std::lock_guard lock(mu);
    // Does nothing when eviction or shutdown has already taken the entry out.
    sockets.erase(s);
  }

  // One line a second with the bytes moved in that second, idle or not.
  task<void> traffic(tcp::socket& s) {
    // Written by hand because the body has no known end; chunked encoding lets each line go out by
    // itself.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto& conns = ctx.connections();
    uint64_t up = conns.upload_total.load(), down = conns.download_total.load();
    asio::steady_timer timer(s.get_executor());
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Adding to a fixed schedule keeps write time from piling up; after a write longer than a
      // second the timer fires at once until the schedule is met.
      next += std::chrono::seconds(1);
      timer.expires_at(next);
      auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (tec) co_return;
      uint64_t u = conns.upload_total.load(), d = conns.download_total.load();
      std::string line = fmt::format("{{\"up\":{},\"down\":{}}}\n", u - up, d - down);
      up = u;
      down = d;
      // A chunk starts with its size in hex, counting the newline at the end of line: the idle
      // line {"up":0,"down":0} is 18 bytes with it, so 12 is sent.
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", line.size(), line);
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  task<Response> route(const Request& req, const std::vector<std::string_view>& parts,
                       std::map<std::string, std::string> query) {
    auto verb = req.method();
    bool ok = true;
    std::vector<std::string> seg;
    for (auto p : parts) {
      // Decoding after the split keeps an encoded slash inside its segment: "a%2Fb" becomes one
      // name, "a/b".
      seg.push_back(percent_decode(p, ok));
      if (!ok) co_return message(req, http::status::bad_request, "malformed path");
    }
    if (seg.size() == 1 && seg[0] == "version" && verb == http::verb::get) {
      co_return reply(req, http::status::ok, ojson{{"version", fmt::format("corvelay {}", kEngineVersion)},
                                                   {"premium", true},
                                                   {"meta", true}});
    }
    if (seg.size() == 1 && seg[0] == "configs" && verb == http::verb::get) co_return reply(req, http::status::ok, configs());
    if (!seg.empty() && seg[0] == "connections") {
      if (seg.size() == 1 && verb == http::verb::get) co_return reply(req, http::status::ok, connections());
      if (seg.size() == 1 && verb == http::verb::delete_) {
        for (const auto& t : ctx.connections().snapshot(true)) t->close();
        co_return no_content(req);
      }
      if (seg.size() == 2 && verb == http::verb::delete_) {
        auto t = ctx.connections().find(seg[1]);
        // A connection that has not been routed yet is answered as if it did not exist.
        if (!t || !t->routed.load()) co_return message(req, http::status::not_found, "connection not found");
        t->close();
        co_return no_content(req);
      }
    }
    if (!seg.empty() && seg[0] == "proxies") {
      if (seg.size() == 1 && verb == http::verb::get) co_return reply(req, http::status::ok, proxies());
      if (seg.size() == 2 && verb == http::verb::put) co_return select(req, seg[1]);
      if (seg.size() == 3 && seg[2] == "delay" && verb == http::verb::get) co_return co_await delay(req, seg[1], query);
    }
    if (seg.size() == 3 && seg[0] == "group" && seg[2] == "delay" && verb == http::verb::get) {
      co_return co_await group_delay(req, seg[1], query);
    }
    // A known path with an unsupported method ends here as well, so POST /proxies gives 404.
    co_return message(req, http::status::not_found, "not found");
  }

  ojson configs() {
    const Options& o = ctx.options();
    uint16_t mixed = 0;
    for (const auto& in : o.inbounds) {
      auto* mo = dynamic_cast<const MixedOptions*>(in.options.get());
      // The cast is null for other inbound kinds; the first mixed one with a nonzero port wins.
      if (mixed == 0 && mo != nullptr) mixed = mo->listen_port;
    }
    std::string level = o.log && !o.log->level.empty() ? o.log->level : "info";
    std::string mode = options.default_mode.empty() ? "rule" : options.default_mode;
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    // Only mixed-port, mode and log-level come from the configuration; the other fields are
    // constants.
    return ojson{{"port", 0},          {"socks-port", 0},   {"redir-port", 0},    {"tproxy-port", 0},
                 {"mixed-port", mixed}, {"allow-lan", false}, {"bind-address", "*"}, {"mode", mode},
                 {"log-level", level},  {"ipv6", false}};
  }

  ojson connections() {
    auto& reg = ctx.connections();
    ojson list = ojson::array();
    auto live = reg.snapshot(true);
    std::sort(live.begin(), live.end(), [](const TrackedPtr& a, const TrackedPtr& b) { return a->start < b->start; });
    for (const auto& t : live) {
      // A copy that m points into, so it must stay in scope while the row is built.
      const auto route = t->route();
      const Metadata& m = route.metadata;
      std::string host = m.destination.is_domain() ? m.destination.domain : m.sniffed_domain;
      std::string dest_ip;
      // Resolved addresses come first, then a destination that is itself an IP; a domain without
      // resolved addresses leaves this empty.
      if (!m.destination_addresses.empty()) {
        dest_ip = unmap(m.destination_addresses.front()).to_string();
      } else if (!m.destination.is_domain()) {
        dest_ip = unmap(m.destination.address).to_string();
      }
      ojson meta{{"network", network_name(m.network)},
                 {"type", m.inbound_tag.empty() ? m.inbound_type : m.inbound_type + "/" + m.inbound_tag},
                 {"host", host},
                 {"sourceIP", m.source_ip.is_unspecified() ? std::string() : unmap(m.source_ip).to_string()},
                 {"sourcePort", std::to_string(m.source_port)},
                 {"destinationIP", dest_ip},
                 {"destinationPort", std::to_string(m.destination.port)},
                 {"processPath", m.process ? m.process->path : std::string()}};
      list.push_back(ojson{{"id", t->id},
                           {"metadata", std::move(meta)},
                           {"upload", t->upload.load()},
                           {"download", t->download.load()},
                           {"start", format_utc(t->start)},
                           {"chains", route.chains},
                           {"rule", route.rule},
                           {"rulePayload", route.rule_payload}});
    }
    // The totals are read after the rows, so they may already include bytes that the rows do not.
    return ojson{{"uploadTotal", reg.upload_total.load()},
                 {"downloadTotal", reg.download_total.load()},
                 {"connections", std::move(list)}};
  }

  ojson proxies() {
    ojson all = ojson::object();
    for (const auto& o : ctx.outbounds().all()) {
      ojson entry{{"type", display_type(o->type())}, {"name", o->tag()}, {"udp", o->supports(Network::udp)}};
      auto h = history->get(o->tag());
      if (auto* g = dynamic_cast<OutboundGroup*>(o.get())) {
        std::string now = g->now();
        entry["now"] = now;
        entry["all"] = g->all();
        // A group that was never tested itself shows its current member's results.
        if (h.empty() && !now.empty()) h = history->get(now);
      }
      entry["history"] = history_json(h);
      all[o->tag()] = std::move(entry);
    }
    return ojson{{"proxies", std::move(all)}};
  }

  Response select(const Request& req, const std::string& name) {
    Outbound* o = ctx.outbounds().find(name);
    if (o == nullptr) return message(req, http::status::not_found, "proxy not found");
    auto* sel = dynamic_cast<SelectorOutbound*>(o);
    if (sel == nullptr) return message(req, http::status::bad_request, "must be a selector");
    auto parsed = zv::parse_json(req.body());
    if (!parsed) return message(req, http::status::bad_request, "invalid body");
    nlohmann::json body = std::move(*parsed);
    // Checked in this order because a member lookup needs an object, operator[] would insert a
    // missing key and get throws on another type.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return message(req, http::status::bad_request, "invalid body");
    }
    if (!sel->select(body["name"].get<std::string>())) {
      return message(req, http::status::bad_request, "selector has no such member");
    }
    return no_content(req);
  }

  static Result<std::pair<std::string, std::chrono::milliseconds>> test_params(
      const std::map<std::string, std::string>& q) {
    auto url = q.find("url");
    if (url == q.end() || url->second.empty()) return fail("url is required");
    if (auto c = check_test_url(url->second); !c) return std::move(c).take_error();
    std::chrono::milliseconds timeout = kDefaultTestTimeout;
    if (auto t = q.find("timeout"); t != q.end()) {
      unsigned v = 0;
      auto r = std::from_chars(t->second.data(), t->second.data() + t->second.size(), v);
      // The whole value must be a number from 1 to 60000, in milliseconds: "500ms" stops at the
      // 'm' and is refused, as are an empty value and 0.
      if (r.ec != std::errc() || r.ptr != t->second.data() + t->second.size() || v == 0 || v > 60000) {
        return fail("invalid timeout");
      }
      timeout = std::chrono::milliseconds(v);
    }
    return std::make_pair(url->second, timeout);
  }

  task<Response> delay(const Request& req, const std::string& name, std::map<std::string, std::string> query) {
    Outbound* o = ctx.outbounds().find(name);
    if (o == nullptr) co_return message(req, http::status::not_found, "proxy not found");
    auto params = test_params(query);
    if (!params) co_return message(req, http::status::bad_request, params.error());
    auto r = co_await url_test(*o, params->first, params->second);
    // A failed test is recorded as 0 before the error answer goes out, so the history shows it as
    // well.
    history->add(name, r ? *r : 0);
    results_changed();
    if (!r) {
      // The error text decides the status: exactly "timeout" gives 504, anything else 503.
      co_return message(req, r.error() == "timeout" ? http::status::gateway_timeout : http::status::service_unavailable,
                        r.error());
    }
    co_return reply(req, http::status::ok, ojson{{"delay", *r}});
  }

  // Groups choose from the shared results; after a test they look again.
  void results_changed() {
    for (const auto& o : ctx.outbounds().all()) {
      if (auto* g = dynamic_cast<OutboundGroup*>(o.get())) g->results_changed();
    }
  }

  // Tests every member; the answer maps each member to its delay (0 = failed).
  task<Response> group_delay(const Request& req, const std::string& name, std::map<std::string, std::string> query) {
    Outbound* o = ctx.outbounds().find(name);
    // The cast of a null pointer is null, so an unknown name and an outbound that is no group
    // share one 404.
    auto* g = dynamic_cast<OutboundGroup*>(o);
    if (g == nullptr) co_return message(req, http::status::not_found, "group not found");
    auto params = test_params(query);
    if (!params) co_return message(req, http::status::bad_request, params.error());
    std::vector<Outbound*> members;
    for (const auto& tag : g->all()) {
      if (Outbound* m = ctx.outbounds().find(tag)) members.push_back(m);
    }
    auto results = co_await test_outbounds(history, std::move(members), params->first, params->second);
    results_changed();
    ojson out = ojson::object();
    for (const auto& [tag, delay] : results) out[tag] = delay;
    co_return reply(req, http::status::ok, out);
  }

  // Ends accept_loop through the closed acceptor and the serve coroutines through their closed
  // sockets. A second run finds an empty table.
  void shutdown() {
    std::map<std::shared_ptr<tcp::socket>, Slot> open;
    {
      std::lock_guard lock(mu);
      // Set together with the swap under one lock, so accept_loop cannot add an entry between the
      // two.
      closed = true;
      open.swap(sockets);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& [s, slot] : open) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }
};

ClashController::ClashController(ServiceContext& ctx, ClashApiOptions options)
    : Service("clash_api", "clash_api"), impl_(std::make_shared<Impl>(ctx, std::move(options))) {}

// Closes nothing: the running accept loop has its own reference to Impl, so close has to come
// first.
ClashController::~ClashController() = default;

Status ClashController::start(Stage stage, CloseList&) {
  if (stage != Stage::start) return {};
  const std::string& addr = impl_->options.external_controller;
  if (addr.empty()) return {};
  // The last colon is the port's, since IPv6 addresses have colons of their own: "[::1]:9090"
  // splits into "[::1]" and 9090, and the brackets go below.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("invalid external_controller: {}", addr));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto pr = std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  if (pr.ec != std::errc() || pr.ptr != addr.data() + addr.size() || port > 65535) {
    return fail(fmt::format("invalid external_controller: {}", addr));
  }
  boost::system::error_code ec;
  ip_address ip = host.empty() ? ip_address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return fail(fmt::format("invalid external_controller: {}", addr));
  if (impl_->options.secret.empty() && impl_->options.require_secret) {
    return fail("external_controller: this controller needs a secret");
  }
  // Without a secret anyone who can reach the port controls the engine, so only this machine may.
  if (impl_->options.secret.empty() && !ip.is_loopback()) {
    return fail("external_controller: a controller outside the loopback network needs a secret");
  }
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto& a = impl_->acceptor;
  // ec carries the first failure down the chain, as each step is skipped once it is set.
  // reuse_address must come before bind, so that a restart can take the port while old connections
  // linger.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    // Leaves is_open false, which close takes to mean there is nothing to stop.
    a.close(ignored);
    return fail(fmt::format("start controller: listen tcp {}: {}", addr, ec.message()));
  }
  auto impl = impl_;
  asio::co_spawn(a.get_executor(), impl->accept_loop(impl), asio::detached);
  impl_->ctx.logger().info("restful api listening at {}", a.local_endpoint(ec).address().to_string() + ":" +
                                                              std::to_string(a.local_endpoint(ec).port()));
  return {};
}

Status ClashController::close() {
  // The acceptor and sockets belong to the primary loop; close them there when it still runs.
  auto impl = impl_;
  if (!impl->acceptor.is_open()) return {};
  // Shared with the handler, which may run after the wait below has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(impl->ctx.io(), [impl, done] {
    impl->shutdown();
    done->set_value();
  });
  // When the loop has not run the handler within two seconds, for instance because it has stopped,
  // this thread does the work.
  if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) impl->shutdown();
  return {};
}

uint16_t ClashController::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // 0 while not listening; after start it is the real port, even if 0 was configured.
  return ec ? 0 : ep.port();
}

Result<std::shared_ptr<Service>> make_controller(ServiceContext& ctx, const ClashApiOptions& options) {
  return std::shared_ptr<Service>(std::make_shared<ClashController>(ctx, options));
}

}  // namespace zv::engine
