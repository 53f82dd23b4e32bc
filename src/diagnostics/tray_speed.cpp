/*
 * Gives each core start a loopback port and secret, and turns that core's traffic stream into a
 * rate history and a tray label. Bytes pass from `follow` through `Frames`, which cuts them into
 * lines, into the shared TrafficState, where snapshots and the loop read them. The loop compares
 * the running endpoint with the last one it saw and, on a change, stops the old consumer, waits
 * for its end, switches the state to a new session and only then starts the next. Loop and
 * consumer share one strand, so their control block needs no lock.
 */
#include "src/diagnostics/tray_speed.hpp"
#include "common/cloexec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cstdio>

#include "common/encoding.hpp"
#include "src/ipc/dispatcher.hpp"
#include "tun-service/src/message.hpp"

namespace tray_speed {

zv::Result<Endpoint> new_endpoint() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zv::fail("native.trafficEndpointUnavailable");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0, left by the zeroed address, lets the kernel pick a free port; getsockname then tells
  // which one it took.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return zv::fail("native.trafficEndpointUnavailable");
  }
  socklen_t length = sizeof address;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!named || address.sin_port == 0) return zv::fail("native.trafficPortUnreadable");

  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got <= 0) return zv::fail("native.trafficSecretFailed");
    filled += static_cast<size_t>(got);
  }
  Endpoint endpoint;
  endpoint.port = ntohs(address.sin_port);
  endpoint.secret = zv::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return endpoint;
}

void configure(const Endpoint& endpoint, zv::json& config) {
  // A missing or non-object route is replaced, while an existing object keeps its other members;
  // `experimental` below is overwritten whole.
  if (!config["route"].is_object()) config["route"] = zv::json::object();
  config["route"]["find_process"] = true;
  config["experimental"] = {{"clash_api",
                             {{"external_controller", "127.0.0.1:" + std::to_string(endpoint.port)},
                              {"secret", endpoint.secret}}}};
}

http_fetch::Request request(const Endpoint& endpoint, std::string method, std::string_view path) {
  http_fetch::Request out;
  out.method = std::move(method);
  out.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + std::string(path);
  out.headers.emplace_back("Authorization", "Bearer " + endpoint.secret);
  out.follow_redirects = false;
  return out;
}

}  // namespace tray_speed

// ---- live speed ---------------------------------------------------------------------------------------

namespace tray_speed {

namespace {

std::string rate_text(std::uint64_t r) {
  if (r < 1024) return std::to_string(r) + " B/s";
  static constexpr const char* kUnits[] = {"KB/s", "MB/s", "GB/s", "TB/s"};
  double v = static_cast<double>(r) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit however large the value is. 1,572,864 B/s starts as 1536.0 KB/s, is
  // divided once more and prints as "1.5 MB/s".
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[unit]);
  return text;
}

// {"up":N,"down":N} with both present as unsigned integers; other members are ignored.
std::optional<Speed> parse_speed(std::string_view line) {
  zv::json v = zv::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto up = v.find("up");
  auto down = v.find("down");
  if (up == v.end() || down == v.end() || !up->is_number_unsigned() || !down->is_number_unsigned())
    return std::nullopt;
  return Speed{up->get<std::uint64_t>(), down->get<std::uint64_t>()};
}

}  // namespace

std::string label(std::uint64_t up, std::uint64_t down) {
  return "\u2191 " + rate_text(up) + "  \u2193 " + rate_text(down);
}

// Holds back the part after the last line feed for the next call: {"up":1,"down":2}, a line feed
// and {"up" give one speed and keep the rest. One bad line, an empty one included, fails the whole
// chunk, and the pending bytes are not cleared; `follow` then drops the object with its
// connection.
zv::Result<std::vector<Speed>> Frames::push(std::string_view chunk) {
  if (pending_.size() + chunk.size() > kLimit) return zv::fail("traffic stream line too long");
  pending_.append(chunk);
  std::vector<Speed> out;
  std::size_t start = 0;
  for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    auto speed = parse_speed(std::string_view(pending_).substr(start, nl - start));
    if (!speed) return zv::fail("traffic stream line invalid");
    out.push_back(*speed);
    start = nl + 1;
  }
  pending_.erase(0, start);
  return out;
}

void TrafficState::accept_frames(const std::vector<Speed>& speeds, Clock::time_point now) {
  const std::size_t n = speeds.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Three speeds arriving together get now - 2 s, now - 1 s and now, since the stream sends one
    // line a second. When that would fall before the clock's epoch, `now` is used instead.
    const auto back = std::chrono::seconds(static_cast<std::int64_t>(n - 1 - i));
    const Clock::time_point stamp = now.time_since_epoch() >= back ? now - back : now;
    latest = std::make_pair(speeds[i], stamp);
    history.emplace_back(speeds[i], stamp);
    // Points leave from the front once they are 60 s older than the newest or the count passes
    // 120; the one just added has age zero and stays.
    while (!history.empty() && (stamp - history.front().second >= kHistorySpan || history.size() > kHistoryLimit))
      history.pop_front();
  }
}

void TrafficState::switch_to(const std::optional<Endpoint>& next) {
  // The early return matters: a repeated endpoint must not raise the session number or wipe its
  // history.
  if (same(next, endpoint)) return;
  endpoint = next;
  ++session;
  latest.reset();
  history.clear();
}

TrafficSnapshot TrafficState::snapshot(Clock::time_point now) const {
  TrafficSnapshot out;
  for (const auto& [speed, stamp] : history) {
    const auto age = now - stamp;
    // accept_frames prunes only when a frame arrives, so after a silent stretch old points are
    // still stored and must be filtered here.
    if (age >= kHistorySpan) continue;
    // A point stamped after the caller read `now` would have a negative age, which the unsigned
    // field cannot hold; it counts as 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age < Clock::duration::zero() ? Clock::duration::zero() : age);
    out.history.push_back({static_cast<std::uint64_t>(ms.count()), speed});
  }
  if (endpoint && latest && now - latest->second < kFresh) out.rate = latest->first;
  out.session = session;
  out.running = endpoint.has_value();
  return out;
}

std::optional<Speed> TrafficState::rate_to_show(Clock::time_point now) const {
  if (!endpoint) return Speed{};
  // Fractions of a second are cut off, so an age of 2.9 s counts as 2 and is still fresh, while
  // 3.0 s is not.
  if (latest && std::chrono::duration_cast<std::chrono::seconds>(now - latest->second) < kFresh) return latest->first;
  return std::nullopt;
}

void TrafficSnapshot::write_into(zv::ordered_json& out) const {
  out["session"] = session;
  out["running"] = running;
  out["uploadSpeed"] = rate.up;
  out["downloadSpeed"] = rate.down;
  zv::ordered_json points = zv::ordered_json::array();
  for (const auto& p : history) {
    zv::ordered_json point = zv::ordered_json::object();
    point["ageMs"] = p.age_ms;
    point["up"] = p.speed.up;
    point["down"] = p.speed.down;
    points.push_back(std::move(point));
  }
  out["history"] = std::move(points);
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Strand = asio::strand<asio::io_context::executor_type>;

// How the loop stops a consumer: both run on one strand, so the loop may cancel the consumer's
// pending operation directly and then waits for it to notice.
struct ConsumerControl {
  bool stop = false;
  bool ended = false;
  // Both pointers refer to locals of the consumer's coroutines and are set back to null before
  // those locals die.
  beast::tcp_stream* stream = nullptr;
  asio::steady_timer* sleeper = nullptr;
};

void clear_latest(Guarded<TrafficState>& traffic) {
  auto lock = traffic.lock();
  if (!lock.poisoned()) lock->latest.reset();
}

// One connection to GET /traffic, fed into `traffic` until the stream ends, fails or is cancelled.
// The error text when the request was refused or could not be sent.
asio::awaitable<std::optional<std::string>> follow(const Endpoint& endpoint, Guarded<TrafficState>& traffic,
                                                   ConsumerControl& control) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  control.stream = &stream;
  // Declared after `stream`, so it is destroyed first and clears the pointer while the stream
  // still exists, whichever return is taken.
  struct Release {
    ConsumerControl& c;
    ~Release() { c.stream = nullptr; }
  } release{control};

  stream.expires_after(std::chrono::seconds(2));
  const asio::ip::tcp::endpoint peer(asio::ip::address_v4::loopback(), endpoint.port);
  if (auto oec = zv::open_cloexec(stream.socket(), peer.protocol()); oec) co_return oec.message();
  if (auto [ec] = co_await stream.async_connect(peer, token); ec) co_return ec.message();
  http::request<http::empty_body> req{http::verb::get, "/traffic", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint.port));
  req.set(http::field::authorization, "Bearer " + endpoint.secret);
  stream.expires_after(std::chrono::seconds(3));
  if (auto [ec, n] = co_await http::async_write(stream, req, token); ec) co_return ec.message();
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The answer has no planned end, and the parser's default body limit would cut it off after
  // enough traffic lines.
  parser.body_limit(boost::none);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, token); ec) co_return ec.message();
  if (const unsigned status = parser.get().result_int(); status >= 400)
    co_return "HTTP status " + std::to_string(status) + " " + std::string(parser.get().reason());
  Frames frames;
  char chunk[4096];
  while (!parser.is_done() && !control.stop) {
    // The parser lowers `size` as it writes, so both fields are reset each round; a size of 4056
    // afterwards means 40 bytes came in.
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    // Renewed for every read, so the connection may last for hours but ends after 3 s of silence.
    stream.expires_after(std::chrono::seconds(3));
    // read_some: a whole read would wait for the buffer to fill, and a line comes once a second.
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, token);
    // need_buffer only says that the chunk is full.
    if (ec && ec != http::error::need_buffer) break;
    const std::size_t got = sizeof chunk - parser.get().body().size;
    if (got == 0) continue;
    auto speeds = frames.push(std::string_view(chunk, got));
    if (!speeds) break;
    // The lock is released at the end of each round, before the next suspension, so it is never
    // held while waiting for the network.
    auto lock = traffic.lock();
    if (!lock.poisoned()) lock->accept_frames(*speeds, Clock::now());
  }
  co_return std::nullopt;
}

asio::awaitable<void> consume(Endpoint endpoint, SharedTraffic traffic, LogHandle logs,
                              std::shared_ptr<ConsumerControl> control) {
  // One report per consumer: the retry each second would otherwise repeat it for as long as the
  // core refuses.
  bool logged = false;
  asio::steady_timer sleeper(co_await asio::this_coro::executor);
  control->sleeper = &sleeper;
  while (!control->stop) {
    auto refused = co_await follow(endpoint, *traffic, *control);
    if (refused && !logged && !control->stop) {
      logged = true;
      if (logs) remember(*logs, message::msg("log.trafficStreamFailed", {{"error", message::text(*refused)}}));
    }
    clear_latest(*traffic);
    // A stop that came during `follow` found no wait to cancel on the sleeper, so it is tested
    // again before sleeping; otherwise the consumer would wait out the full second.
    if (control->stop) break;
    sleeper.expires_after(std::chrono::seconds(1));
    co_await sleeper.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  control->sleeper = nullptr;
  control->ended = true;
}

std::optional<Endpoint> running_endpoint(const Core& core) {
  if (core.phase == connection::Phase::Connected && core.process && core.endpoint) return core.endpoint;
  return std::nullopt;
}

asio::awaitable<void> loop(Strand strand, std::shared_ptr<Guarded<Core>> core, SharedTraffic traffic,
                           std::shared_ptr<tray::Controls> controls, LogHandle logs) {
  asio::steady_timer tick(strand);
  std::optional<Endpoint> seen;
  std::shared_ptr<ConsumerControl> consumer;
  for (;;) {
    tick.expires_after(std::chrono::milliseconds(250));
    co_await tick.async_wait(asio::use_awaitable);
    const bool show = controls && controls->show_speed();
    std::optional<Endpoint> now_running;
    {
      // A busy core lock skips this tick instead of blocking the strand's thread; the endpoint is
      // copied out so the lock is free before the awaits below.
      auto lock = core->try_lock();
      if (!lock || lock->poisoned()) continue;
      now_running = running_endpoint(**lock);
    }
    if (!same(now_running, seen)) {
      if (consumer) {
        consumer->stop = true;
        if (consumer->stream) consumer->stream->cancel();
        if (consumer->sleeper) consumer->sleeper->cancel();
        // Each short wait gives the strand back so that the cancelled consumer can run to its end.
        // Switching the state earlier would let it write the old core's rates into the new
        // session.
        while (!consumer->ended) {
          tick.expires_after(std::chrono::milliseconds(5));
          co_await tick.async_wait(asio::use_awaitable);
        }
        consumer.reset();
      }
      {
        auto lock = traffic->lock();
        if (!lock.poisoned()) lock->switch_to(now_running);
      }
      seen = now_running;
      if (now_running) {
        consumer = std::make_shared<ConsumerControl>();
        asio::co_spawn(strand, consume(*now_running, traffic, logs, consumer), asio::detached);
      }
    }
    std::optional<Speed> rate;
    {
      auto lock = traffic->lock();
      if (lock.poisoned()) continue;
      rate = lock->rate_to_show(Clock::now());
    }
    if (controls) (void)controls->render_speed(show, rate);
  }
}

}  // namespace

void start(zv::dispatcher::Runtime& runtime, std::shared_ptr<Guarded<Core>> core, SharedTraffic traffic,
           std::shared_ptr<tray::Controls> controls, LogHandle logs) {
  auto strand = asio::make_strand(runtime.io());
  asio::co_spawn(strand, loop(strand, std::move(core), std::move(traffic), std::move(controls), std::move(logs)),
                 asio::detached);
}

}  // namespace tray_speed
