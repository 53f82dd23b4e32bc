/*
 * Answers questions about the connection's network side: which exit address the outside world
 * sees, whether direct, proxied and DNS paths work, and which node the automatic group has picked.
 * Calls start from a snapshot of the shared Core taken with try_lock, do their slow network work
 * with no lock held, and, except for node switching, snapshot again and discard the result if the
 * relevant state moved. Requests to outside services go through outside_request(), with or without
 * the local proxy, and their bodies go to parsers that do no I/O. Controller requests use the
 * endpoint copied into the snapshot. Errors are returned as message keys.
 */
#include "src/diagnostics/network_info.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "src/diagnostics/controller_http.hpp"
#include "src/lifecycle/http_fetch.hpp"

namespace network_info {

namespace {

constexpr std::size_t kBodyLimit = 65536;
// Counted in code points, not bytes, so a cut never splits a character.
constexpr std::size_t kTextLimit = 160;

// `s` when it is valid UTF-8.
bool valid_utf8(std::string_view s) {
  // Decodes each sequence by hand: the lead byte gives the number of continuation bytes n and the
  // first bits of cp, and each continuation byte adds six more.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes and rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 that a two-byte sequence must reach. Surrogates and values
    // above 10FFFF are refused as well.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Invalid sequences become U+FFFD, one per offending byte.
std::string lossy_utf8(std::string_view s) {
  // Valid text is returned whole; the repair below runs only when something is wrong.
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xE0) == 0xC0) n = 2;
    else if ((c & 0xF0) == 0xE0) n = 3;
    else if ((c & 0xF8) == 0xF0) n = 4;
    // The lead byte only suggests a length; valid_utf8() decides. For E2 82 41 the three-byte try
    // fails, E2 and then 82 each become U+FFFD, and 41 is kept as "A".
    if (i + n <= s.size() && valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The first `limit` code points of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls just before the lead byte of character limit + 1. Expects valid UTF-8.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// An address literal in its standard form (RFC 5952 for IPv6), or nothing.
std::optional<std::string> normalise_ip(const std::string& text) {
  // INET6_ADDRSTRLEN has room for either family with its terminator. Parsing and printing again
  // gives one spelling per address: "2001:DB8:0:0::1" becomes "2001:db8::1".
  char out[INET6_ADDRSTRLEN] = {0};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (!::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  return std::nullopt;
}

bool two_upper(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

// A missing member, a value that is not a string and a parent that is not an object all give an
// empty string, so callers need no checks of their own.
std::string text_member(const zv::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return first_chars(it->get<std::string>(), kTextLimit);
}

// A value outside plus or minus `bound` is dropped, not clamped: a latitude of 91 becomes absent,
// while 90 is kept.
std::optional<double> bounded_number(const zv::json& object, const char* key, double bound) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || std::fabs(v) > bound) return std::nullopt;
  return v;
}

zv::ordered_json optional_json(const std::optional<double>& v) { return v ? zv::ordered_json(*v) : nullptr; }

// Without a proxy port the request's proxy field keeps its default; with one, traffic goes through
// the HTTP proxy on loopback. The CA file and body limit apply either way.
http_fetch::Request outside_request(const Settings& settings, const std::string& url,
                                    std::optional<std::uint16_t> proxy_port, std::chrono::milliseconds timeout) {
  http_fetch::Request r;
  r.url = url;
  r.timeout = timeout;
  r.body_limit = kBodyLimit;
  r.trust.ca_file = settings.ca_file;
  if (proxy_port) r.proxy = "http://127.0.0.1:" + std::to_string(*proxy_port);
  return r;
}

// The body of a finished exchange under the 64 KiB limit, with this module's keys.
zv::Result<std::string> bounded_body(http_fetch::Response& response) {
  // The size limit is tested before the read error, so an oversized body is reported as too large
  // even if both flags are set. On success the body is moved out, so call this once per response.
  if (response.body_over_limit) return zv::fail("native.networkInfoTooLarge");
  if (response.read_error) return zv::fail("native.networkInfoReadFailed");
  return std::move(response.body);
}

// Tries the geo service first because it also gives location and provider. Any failure there, from
// transport to parsing, is swallowed and the plain trace is tried; only the trace's errors reach
// the caller. The two requests run one after the other, with timeouts of 5 and 8 seconds.
zv::Result<ExitInfo> query_exit_info(const Settings& settings, std::optional<std::uint16_t> proxy_port) {
  const bool via_proxy = proxy_port.has_value();
  auto geo = http_fetch::perform(outside_request(settings, settings.geo_url, proxy_port, std::chrono::seconds(5)));
  if (geo && geo->status >= 200 && geo->status <= 299) {
    if (auto body = bounded_body(*geo)) {
      if (auto parsed = parse_geo(*body, via_proxy)) return parsed;
    }
  }
  auto traced = http_fetch::perform(outside_request(settings, settings.trace_url, proxy_port, std::chrono::seconds(8)));
  if (!traced) return zv::fail("native.exitIpQueryFailed");
  if (traced->status >= 400 && traced->status <= 599) return zv::fail("native.exitCheckUnavailable");
  auto body = bounded_body(*traced);
  if (!body) return std::move(body).take_error();
  // The geo body needs no such test because the JSON parser rejects invalid UTF-8; the trace
  // format is split by hand and would let it through.
  if (!valid_utf8(*body)) return zv::fail("native.exitCheckFormatInvalid");
  return parse_trace(*body, via_proxy);
}

}  // namespace

// Takes a copy of what a request needs and releases the lock on return, so no caller holds it
// during network work. It never waits: a held or poisoned lock, a protected switch or a phase in
// transition is reported as busy. An idle or failed connection succeeds without an endpoint, which
// is how callers recognise "not connected".
zv::Result<View> current(Guarded<Core>& shared) {
  auto lock = shared.try_lock();
  if (!lock || lock->poisoned()) return zv::fail("native.connectionStateBusy");
  const Core& core = **lock;
  if (core.switch_protected) return zv::fail("native.connectionStateBusy");
  View view;
  view.proxy_port = core.network_settings.proxy_port;
  switch (core.phase) {
    case connection::Phase::Idle:
    case connection::Phase::Failed:
      return view;
    case connection::Phase::Connected:
      // A connected view therefore always carries an endpoint, and callers may treat its presence
      // as the connected state.
      if (!core.endpoint) return zv::fail("native.localProxyUnavailable");
      view.endpoint = core.endpoint;
      return view;
    default:
      return zv::fail("native.connectionStateBusy");
  }
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow. Half a second before the
  // epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac 500000000, printed as
  // 23:59:59.500.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  char digits[16];
  // Prints the shortest of 0, 3, 6 or 9 digits that loses nothing: a whole second gets no
  // fraction, 120000000 ns gives ".120" and 1500000 ns gives ".001500".
  if (frac == 0) {
  } else if (frac % 1'000'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(frac / 1'000'000));
    out += digits;
  } else if (frac % 1'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac / 1'000));
    out += digits;
  } else {
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    out += digits;
  }
  return out + "+00:00";
}

// Unknown values are written as null instead of being left out, so the set of keys stays the same;
// `geo` as a whole is null for a result that came from the trace.
zv::ordered_json ExitInfo::to_json() const {
  zv::ordered_json g = nullptr;
  if (geo) {
    g = zv::ordered_json::object();
    g["asn"] = geo->asn ? zv::ordered_json(*geo->asn) : zv::ordered_json(nullptr);
    g["isp"] = geo->isp;
    g["organization"] = geo->organization;
    g["region"] = geo->region;
    g["city"] = geo->city;
    g["timezone"] = geo->timezone;
    g["latitude"] = optional_json(geo->latitude);
    g["longitude"] = optional_json(geo->longitude);
  }
  zv::ordered_json out = zv::ordered_json::object();
  out["ip"] = ip;
  out["country"] = country;
  out["viaProxy"] = via_proxy;
  out["checkedAt"] = checked_at;
  out["geo"] = std::move(g);
  out["source"] = source;
  return out;
}

// Only `success` and a well-formed `ip` are required. Everything else is optional detail that
// falls back to empty, so an odd field does not cost the caller the address.
zv::Result<ExitInfo> parse_geo(std::string_view body, bool via_proxy) {
  // With exceptions turned off, bad input comes back as a discarded value, which must be tested
  // before any other use.
  zv::json root = zv::json::parse(body, nullptr, false);
  if (root.is_discarded()) return zv::fail("native.geoDataInvalid");
  if (!root.is_object()) return zv::fail("native.geoUnavailable");
  auto success = root.find("success");
  if (success == root.end() || !success->is_boolean() || !success->get<bool>()) return zv::fail("native.geoUnavailable");
  auto ip = root.find("ip");
  if (ip == root.end() || !ip->is_string()) return zv::fail("native.exitIpMissing");
  auto normal = normalise_ip(ip->get<std::string>());
  if (!normal) return zv::fail("native.exitIpInvalid");

  ExitInfo info;
  info.ip = *normal;
  if (auto cc = root.find("country_code"); cc != root.end() && cc->is_string() && two_upper(cc->get<std::string>()))
    info.country = cc->get<std::string>();
  info.via_proxy = via_proxy;
  info.checked_at = rfc3339_utc(std::chrono::system_clock::now());
  info.source = "IPWHOIS";
  GeoInfo geo;
  // Gives `conn` a lasting object to refer to when the member is missing or of the wrong type, so
  // the lookups below simply find nothing.
  static const zv::json kEmpty = zv::json::object();
  auto conn_it = root.find("connection");
  const zv::json& conn = conn_it != root.end() && conn_it->is_object() ? *conn_it : kEmpty;
  if (auto asn = conn.find("asn"); asn != conn.end() && (asn->is_number_unsigned() || asn->is_number_integer())) {
    // A negative number, or one of 4294967296 and up, does not fit in 32 bits and leaves asn empty
    // instead of wrapping.
    if (asn->is_number_unsigned() && asn->get<std::uint64_t>() < (std::uint64_t{1} << 32))
      geo.asn = static_cast<std::uint32_t>(asn->get<std::uint64_t>());
  }
  geo.isp = text_member(conn, "isp");
  geo.organization = text_member(conn, "org");
  geo.region = text_member(root, "region");
  geo.city = text_member(root, "city");
  auto tz_it = root.find("timezone");
  geo.timezone = tz_it != root.end() ? text_member(*tz_it, "id") : std::string();
  geo.latitude = bounded_number(root, "latitude", 90);
  geo.longitude = bounded_number(root, "longitude", 180);
  info.geo = std::move(geo);
  return info;
}

// Reads key=value lines. The first line that starts with "ip=" must hold a valid address; the
// country is optional.
zv::Result<ExitInfo> parse_trace(std::string_view text, bool via_proxy) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes the rest. The views
    // point into the caller's text, which must outlive this loop and the searches below.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Points into `lines`, so nothing may be added to that vector from here on.
  const std::string_view* ip_line = nullptr;
  for (const auto& l : lines)
    if (l.size() >= 3 && l.starts_with("ip=")) {
      ip_line = &l;
      break;
    }
  if (!ip_line) return zv::fail("native.exitIpMissing");
  auto normal = normalise_ip(std::string(ip_line->substr(3)));
  if (!normal) return zv::fail("native.exitIpInvalid");
  ExitInfo info;
  info.ip = *normal;
  for (const auto& l : lines)
    if (l.size() >= 4 && l.starts_with("loc=")) {
      // Six characters are "loc=" plus two letters. The first such line decides: a malformed one
      // ends the search and leaves the country empty.
      if (l.size() == 6 && two_upper(l.substr(4))) info.country = std::string(l.substr(4));
      break;
    }
  info.via_proxy = via_proxy;
  info.checked_at = rfc3339_utc(std::chrono::system_clock::now());
  info.source = "Cloudflare";
  return info;
}

zv::Result<zv::ordered_json> get_exit_info(Guarded<Core>& shared, const Settings& settings,
                                           std::optional<bool> via_proxy) {
  auto before = current(shared);
  if (!before) return std::move(before).take_error();
  const bool connected = before->endpoint.has_value();
  // A caller that states which path it expects gets an error when the connection has changed
  // since, not an address from the other path. With no expectation, the current state picks the
  // path.
  if (via_proxy && *via_proxy != connected) return zv::fail("native.networkChangedRecheckExit");
  std::optional<std::uint16_t> proxy;
  if (connected) proxy = before->proxy_port;
  auto info = query_exit_info(settings, proxy);
  if (!info) return std::move(info).take_error();
  auto after = current(shared);
  if (!after) return std::move(after).take_error();
  // The query may take seconds. If the proxy or endpoint changed meanwhile, the address could
  // belong to either state, so it is thrown away.
  if (!(*after == *before)) return zv::fail("native.networkChangedRecheckExit");
  return info->to_json();
}

// Reports every failure as a default Trace, because the network check needs only a verdict and an
// address. Unlike query_exit_info() it repairs bad UTF-8 instead of refusing it, so a stray byte
// in some other line does not lose the address.
Trace trace(const Settings& settings, const std::string& url, std::optional<std::uint16_t> proxy_port) {
  auto response = http_fetch::perform(outside_request(settings, url, proxy_port, std::chrono::seconds(5)));
  if (!response || response->status < 200 || response->status > 299) return {};
  auto body = bounded_body(*response);
  if (!body) return {};
  auto parsed = parse_trace(lossy_utf8(*body), proxy_port.has_value());
  if (!parsed) return {};
  return {true, parsed->ip};
}

namespace {

bool system_resolves(const std::string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port is given as a number in text, and SOCK_STREAM limits the answers to one socket type.
  // Only the existence of a result matters; the list is freed whatever the verdict.
  const int rc = ::getaddrinfo(name.c_str(), "443", &hints, &found);
  const bool ok = rc == 0 && found != nullptr;
  if (found) ::freeaddrinfo(found);
  return ok;
}

// The channel between the resolver threads and the waiting side; shared so that a thread that
// outlives the wait still has somewhere to write.
struct Verdicts {
  std::mutex mutex;
  std::vector<bool> values;
  std::size_t senders = 0;
};

}  // namespace

// Looks up all configured names in parallel and returns true at the first success. False means
// that every lookup failed, the deadline passed or there were no names. A blocked resolver call
// cannot be cancelled, so the threads are detached and own copies of all they use.
bool dns_resolves(const Settings& settings, std::chrono::milliseconds deadline) {
  auto channel = std::make_shared<Verdicts>();
  auto resolve = settings.resolve ? settings.resolve : std::function<bool(const std::string&)>(&system_resolves);
  // Set before any thread starts; counting up inside the threads would let the loop below see zero
  // and give up too early.
  channel->senders = settings.dns_names.size();
  for (const auto& name : settings.dns_names) {
    std::thread([channel, resolve, name] {
      const bool ok = resolve(name);
      // The verdict and the countdown change under one lock, so a reader that sees zero senders
      // also sees every verdict.
      std::lock_guard lock(channel->mutex);
      channel->values.push_back(ok);
      --channel->senders;
    }).detach();
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  for (;;) {
    {
      std::lock_guard lock(channel->mutex);
      // `taken` remembers how far earlier rounds have read. Draining before the zero test means
      // that a success from the last thread still counts.
      while (taken < channel->values.size())
        if (channel->values[taken++]) return true;
      if (channel->senders == 0) return false;
    }
    // Tested after the verdicts have been read, so they are looked at once even with a zero
    // deadline. The sleep can carry the wait about 40 ms past the limit.
    if (std::chrono::steady_clock::now() - start >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

namespace {

// The state that a network check depends on. It is wider than the view from current(): a change of
// phase, mode, IPv6 setting or proxy backup also makes a running check obsolete.
struct CheckSnapshot {
  connection::Phase phase = connection::Phase::Idle;
  std::string mode;
  bool tun_ipv6 = false;
  std::uint16_t proxy_port = 0;
  std::optional<tray_speed::Endpoint> endpoint;
  bool backup = false;
  bool operator==(const CheckSnapshot& o) const {
    // Presence is compared first, so o.endpoint is only dereferenced when both sides have a value.
    const bool same_endpoint = endpoint.has_value() == o.endpoint.has_value() &&
                               (!endpoint || (endpoint->port == o.endpoint->port && endpoint->secret == o.endpoint->secret));
    return phase == o.phase && mode == o.mode && tun_ipv6 == o.tun_ipv6 && proxy_port == o.proxy_port &&
           same_endpoint && backup == o.backup;
  }
};

// Follows the same rule as current(): never wait for the lock, and accept only the three settled
// phases.
zv::Result<CheckSnapshot> check_snapshot(Guarded<Core>& shared) {
  auto lock = shared.try_lock();
  if (!lock || lock->poisoned()) return zv::fail("native.connectionStateBusy");
  const Core& core = **lock;
  if (core.phase != connection::Phase::Idle && core.phase != connection::Phase::Connected &&
      core.phase != connection::Phase::Failed)
    return zv::fail("native.connectionStateBusy");
  CheckSnapshot s;
  s.phase = core.phase;
  s.mode = core.mode;
  s.tun_ipv6 = core.network_settings.tun.ipv6;
  s.proxy_port = core.network_settings.proxy_port;
  s.endpoint = core.endpoint;
  std::error_code ec;
  // A backup counts when it is held in memory or exists on disk. symlink_status() does not follow
  // links, so a dangling link still counts as present, and an error reported while looking counts
  // as no backup.
  s.backup = core.proxy_backup != nullptr ||
             (core.proxy_backup_path && std::filesystem::symlink_status(*core.proxy_backup_path, ec).type() !=
                                            std::filesystem::file_type::not_found &&
              !ec);
  return s;
}

// Tells whether something accepts TCP connections on loopback within `limit`. The socket is
// non-blocking so that the wait can be bounded by select().
bool port_opens(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    // Splits milliseconds into seconds and microseconds: 300 ms becomes 0 and 300000.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    if (::select(fd + 1, nullptr, &w, nullptr, &tv) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection makes the socket writable too, so only SO_ERROR tells success from
      // failure.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

zv::ordered_json repair_diagnostics(const CheckSnapshot& s, const ProxyInspector& inspect) {
  const bool connected = s.phase == connection::Phase::Connected;
  bool opened = false;
  std::optional<zv::Result<bool>> matches;
  if (connected) {
    opened = port_opens(s.proxy_port, std::chrono::milliseconds(300));
    // Filled only when connected in system mode. Without an inspector it holds an error, which is
    // later shown as "unknown".
    if (s.mode == "system") matches = inspect ? inspect(s.proxy_port) : zv::Result<bool>(zv::fail("unavailable"));
  }
  zv::ordered_json out = zv::ordered_json::object();
  if (s.phase == connection::Phase::Failed) out["connection"] = "problem";
  else if (connected) out["connection"] = opened ? "ok" : "problem";
  else out["connection"] = "off";
  zv::ordered_json error = nullptr;
  std::string system_proxy;
  if (connected) {
    if (s.mode != "system") {
      system_proxy = "off";
    } else if (!*matches) {
      system_proxy = "unknown";
      error = matches->error();
    } else {
      system_proxy = **matches ? "ok" : "problem";
    }
  } else {
    // While disconnected, a proxy backup that is still present is reported as a problem; with
    // none, the system proxy is simply off.
    system_proxy = s.backup ? "problem" : "off";
  }
  out["systemProxy"] = system_proxy;
  out["systemProxyError"] = std::move(error);
  return out;
}

}  // namespace

// Runs the local, direct and proxied probes at the same time, so the total is close to the slowest
// one and not their sum. The DNS test uses the calling thread, which blocks until all probes are
// done.
zv::Result<zv::ordered_json> network_check(Guarded<Core>& shared, const Settings& settings,
                                           const ProxyInspector& inspect) {
  auto before = check_snapshot(shared);
  if (!before) return std::move(before).take_error();
  const bool connected = before->phase == connection::Phase::Connected;
  const std::uint16_t port = before->proxy_port;
  const CheckSnapshot snap = *before;

  // launch::async forces real threads; a deferred task would only start at get() and run in turn.
  // The lambdas capture locals by reference, which holds because a future from std::async waits
  // for its task when destroyed.
  auto repair = std::async(std::launch::async, [&] { return repair_diagnostics(snap, inspect); });
  auto direct = std::async(std::launch::async, [&] { return trace(settings, settings.trace_url, std::nullopt); });
  auto direct6 = std::async(std::launch::async, [&] { return trace(settings, settings.trace_v6_url, std::nullopt); });
  auto proxied = std::async(std::launch::async, [&] {
    // With no connection, or with port 0, the proxied probes finish at once with an empty Trace
    // and send nothing.
    return connected && port != 0 ? trace(settings, settings.trace_url, port) : Trace{};
  });
  auto proxied6 = std::async(std::launch::async, [&] {
    return connected && port != 0 ? trace(settings, settings.trace_v6_url, port) : Trace{};
  });
  const bool dns_ok = dns_resolves(settings);
  const Trace d = direct.get(), d6 = direct6.get(), p = proxied.get(), p6 = proxied6.get();
  zv::ordered_json repair_json = repair.get();

  auto after = check_snapshot(shared);
  if (!after) return std::move(after).take_error();
  // The probes may have seen different states if anything changed, so the report is given only
  // when both snapshots agree.
  if (!(*after == snap)) return zv::fail("native.networkChangedRecheckExit");

  // Keeps an address only if it contains a colon, so an IPv4 answer from the v6 URL becomes an
  // empty string.
  auto v6 = [](const Trace& t) { return t.ok && t.ip.find(':') != std::string::npos ? t.ip : std::string(); };
  zv::ordered_json out = zv::ordered_json::object();
  out["repair"] = std::move(repair_json);
  out["localOk"] = d.ok;
  out["proxy"] = !connected ? "off" : (p.ok ? "ok" : "fail");
  out["dnsOk"] = dns_ok;
  // Shows the address for the path in use. When connected and the proxied trace failed, this stays
  // empty and does not fall back to the direct address.
  out["exitIp"] = connected ? (p.ok ? p.ip : "") : (d.ok ? d.ip : "");
  // Withheld in "tun" mode even if the direct trace succeeded.
  out["directIp"] = snap.mode == "tun" || !d.ok ? std::string() : d.ip;
  out["ipv6Ip"] = v6(d6);
  out["proxyIpv6Ip"] = connected ? v6(p6) : std::string();
  out["connected"] = connected;
  out["mode"] = snap.mode;
  out["tunIpv6"] = snap.tun_ipv6;
  return out;
}

zv::ordered_json AutoSelection::to_json() const {
  zv::ordered_json out = zv::ordered_json::object();
  out["tag"] = tag;
  out["delay"] = delay ? zv::ordered_json(*delay) : zv::ordered_json(nullptr);
  zv::ordered_json d = zv::ordered_json::object();
  for (const auto& [k, v] : delays) d[k] = v;
  out["delays"] = std::move(d);
  return out;
}

namespace {

// Takes the newest history entry, the last in the array. A delay of 0 counts as no measurement,
// and negative or fractional numbers are ignored.
std::optional<std::uint64_t> last_delay(const zv::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto history = entry.find("history");
  if (history == entry.end() || !history->is_array() || history->empty()) return std::nullopt;
  const auto& last = history->back();
  if (!last.is_object()) return std::nullopt;
  auto delay = last.find("delay");
  if (delay == last.end() || !delay->is_number_unsigned()) return std::nullopt;
  const auto v = delay->get<std::uint64_t>();
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

// Returns nothing when the group is missing or has no current choice. Members that are unknown or
// unmeasured are left out of `delays` without failing the rest.
std::optional<AutoSelection> parse_auto_selection(const zv::json& root) {
  if (!root.is_object()) return std::nullopt;
  auto proxies = root.find("proxies");
  if (proxies == root.end() || !proxies->is_object()) return std::nullopt;
  auto group = proxies->find(std::string(kAutoGroupTag));
  if (group == proxies->end() || !group->is_object()) return std::nullopt;
  auto now = group->find("now");
  if (now == group->end() || !now->is_string() || now->get<std::string>().empty()) return std::nullopt;
  AutoSelection out;
  out.tag = now->get<std::string>();
  if (auto all = group->find("all"); all != group->end() && all->is_array()) {
    for (const auto& name : *all) {
      if (!name.is_string()) continue;
      auto member = proxies->find(name.get<std::string>());
      if (member == proxies->end()) continue;
      if (auto d = last_delay(*member)) out.delays[name.get<std::string>()] = *d;
    }
  }
  // The chosen node's own delay comes first. If "A" is chosen and its last entry is 42, the delay
  // is 42; if that entry is 0, "A" is not in the map and the group's own history is used.
  if (auto it = out.delays.find(out.tag); it != out.delays.end()) out.delay = it->second;
  else out.delay = last_delay(*group);
  return out;
}

// A null result is a normal answer: not connected, no /proxies resource, or no choice made yet.
// Errors are kept for a busy state, a failed exchange, unreadable data or a changed session.
boost::asio::awaitable<zv::Result<zv::ordered_json>> get_auto_selection(Guarded<Core>& shared) {
  auto before = current(shared);
  if (!before) co_return std::move(before).take_error();
  if (!before->endpoint) co_return zv::ordered_json(nullptr);
  controller_http::Call call;
  call.path = "/proxies";
  auto outcome = co_await controller_http::exchange(*before->endpoint, call);
  if (!outcome.reply) {
    switch (outcome.failure) {
      case controller_http::Failure::Send: co_return zv::fail("native.autoNodeUnavailable");
      case controller_http::Failure::Read: co_return zv::fail("native.networkInfoReadFailed");
      case controller_http::Failure::TooLarge: co_return zv::fail("native.networkInfoTooLarge");
    }
  }
  // Must come before the general test for 400 and up, which would turn this case into an error.
  if (outcome.reply->status == 404) co_return zv::ordered_json(nullptr);
  if (outcome.reply->status >= 400) co_return zv::fail("native.autoNodeUnavailable");
  zv::json root = zv::json::parse(outcome.reply->body, nullptr, false);
  if (root.is_discarded()) co_return zv::fail("native.autoNodeDataInvalid");
  auto after = current(shared);
  if (!after) co_return std::move(after).take_error();
  // The reply came from the earlier endpoint. A different port or secret means that another
  // session has taken over, and its nodes may not be the ones just read.
  if (!after->endpoint || after->endpoint->port != before->endpoint->port ||
      after->endpoint->secret != before->endpoint->secret)
    co_return zv::fail("native.connectionSessionChanged");
  auto selection = parse_auto_selection(root);
  if (!selection) co_return zv::ordered_json(nullptr);
  co_return selection->to_json();
}

// `tag` and `selector` are taken by value so that the coroutine frame owns them across the
// suspension; `shared` is a reference and must outlive the call.
boost::asio::awaitable<zv::Result<zv::ordered_json>> select_node(Guarded<Core>& shared, std::string tag,
                                                                 std::optional<std::string> selector) {
  auto view = current(shared);
  if (!view) co_return std::move(view).take_error();
  if (!view->endpoint) co_return zv::fail("native.nodeSwitchNotConnected");
  controller_http::Call call;
  call.method = "PUT";
  // Only the selector is encoded, not the whole path, so the separators written here stay as they
  // are. Without a selector the group called "select" is switched.
  call.path = "/proxies/" + controller_http::encode_segment(selector.value_or("select"));
  // The replace handler turns invalid UTF-8 in the tag into U+FFFD; the default handler would
  // throw.
  call.json_body = zv::json({{"name", tag}}).dump(-1, ' ', false, zv::json::error_handler_t::replace);
  // The status alone decides the outcome, so the body is not asked for.
  call.read_body = false;
  auto outcome = co_await controller_http::exchange(*view->endpoint, call);
  // Only a success switched the selector; any other answer (a redirect too) leaves it as it was.
  if (!outcome.reply || outcome.reply->status < 200 || outcome.reply->status > 299)
    co_return zv::fail("native.nodeSwitchFailed");
  co_return zv::ordered_json(nullptr);
}

}  // namespace network_info
