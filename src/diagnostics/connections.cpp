/*
 * Polls the running core's controller for its connection list and keeps a snapshot of live
 * connections, recent closures and speeds for the commands to read. A coroutine loops: it checks
 * that a page watches, reads the core's endpoint, fetches one answer, parses it into a Frame and
 * hands it to the Monitor, which compares it with the answer before. Monitor's methods take no
 * lock, so callers hold the Guarded lock around them, and the loop releases it before each wait.
 * switch_to comes before accept, so that an answer is measured only against earlier ones from the
 * same core.
 */
#include "src/diagnostics/connections.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "src/diagnostics/controller_http.hpp"
#include "src/ipc/dispatcher.hpp"

namespace connections {

namespace {

// A SAX reader that builds the frame directly: answers of 15,000 connections are read without an
// intermediate document, and duplicate keys (which a document would silently merge) are caught.
class FrameReader final : public nlohmann::json_sax<zv::json> {
 public:
  // Filled in place while parsing, so after a refusal it may hold half an answer; parse_frame
  // hands it out only when the parse succeeded and complete() is true.
  Frame frame;
  [[nodiscard]] bool complete() const { return done_; }

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  // Only whole numbers without a minus sign arrive here. The parser reports -1 as number_integer,
  // and 1.0 or a value beyond 64 bits as number_float, so those become Kind::Other and a byte
  // counter refuses them.
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    return scalar(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  // The parser's buffer is only borrowed: scalar() runs within this call and moves the text out,
  // and the pointer is not read after that.
  bool string(string_t& v) override {
    text_ = &v;
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return false; }

  // The enclosing level and the last key decide what an object is. Returning false stops the whole
  // parse, which happens when an object stands where a number, a text or an array belongs.
  bool start_object(std::size_t) override {
    if (stack_.empty()) {
      stack_.push_back({Where::Root, {}});
      return true;
    }
    const Where top = stack_.back().where;
    if (top == Where::Skip) return push(Where::Skip);
    if (top == Where::List) {
      frame.connections.emplace_back();
      // Each connection collects its own required bits; without the reset, a member missing here
      // would be covered by the connection before it.
      seen_ = 0;
      return push(Where::Conn);
    }
    if (top == Where::Conn && slot_ == Slot::Metadata) {
      // Set when the object opens, so an empty metadata object meets the requirement and its
      // fields keep their empty texts.
      seen_ |= kHasMetadata;
      return push(Where::Meta);
    }
    if (slot_ == Slot::Unknown) return push(Where::Skip);
    return false;
  }
  // A connection that lacks one required member refuses the whole answer: with everything but
  // start, seen_ is 1+2+4+8 = 15 instead of 31. The root needs both totals, but "connections" may
  // be absent, which leaves the list empty.
  bool end_object() override {
    const Where top = stack_.back().where;
    stack_.pop_back();
    if (top == Where::Conn && (seen_ & kRequired) != kRequired) return false;
    if (top == Where::Root) {
      if (!root_upload_ || !root_download_) return false;
      done_ = true;
    }
    return true;
  }
  // Every accepted array pushes a level, which is why end_array can pop without a check. An array
  // as the outermost value is refused.
  bool start_array(std::size_t) override {
    if (stack_.empty()) return false;
    const Where top = stack_.back().where;
    if (top == Where::Skip) return push(Where::Skip);
    if (top == Where::Root && slot_ == Slot::Connections) return push(Where::List);
    if (top == Where::Conn && slot_ == Slot::Chains) return push(Where::Chains);
    if (slot_ == Slot::Unknown) return push(Where::Skip);
    return false;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  // The check for repeated keys also runs inside skipped objects, so a duplicate there refuses the
  // answer too. Each open object has its own list, so two connections may both have an "id".
  bool key(string_t& k) override {
    auto& keys = stack_.back().keys;
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) return false;
    keys.push_back(k);
    // Reset first, so that a name not matched below leaves Unknown and its value is skipped
    // instead of landing in the member named before it.
    slot_ = Slot::Unknown;
    switch (stack_.back().where) {
      case Where::Root:
        if (k == "uploadTotal") slot_ = Slot::UploadTotal;
        else if (k == "downloadTotal") slot_ = Slot::DownloadTotal;
        else if (k == "connections") slot_ = Slot::Connections;
        break;
      case Where::Conn:
        if (k == "id") slot_ = Slot::Id;
        else if (k == "metadata") slot_ = Slot::Metadata;
        else if (k == "upload") slot_ = Slot::Upload;
        else if (k == "download") slot_ = Slot::Download;
        else if (k == "start") slot_ = Slot::Start;
        else if (k == "chains") slot_ = Slot::Chains;
        else if (k == "rule") slot_ = Slot::Rule;
        else if (k == "rulePayload") slot_ = Slot::RulePayload;
        break;
      case Where::Meta: {
        // The pointer taken from here aims into the newest connection. The vector grows only when
        // another connection starts, by which time this metadata object has ended, so growth
        // cannot leave it dangling while it is in use.
        auto& m = frame.connections.back().metadata;
        meta_field_ = nullptr;
        if (k == "network") meta_field_ = &m.network;
        else if (k == "type") meta_field_ = &m.type;
        else if (k == "host") meta_field_ = &m.host;
        else if (k == "sourceIP") meta_field_ = &m.source_ip;
        else if (k == "sourcePort") meta_field_ = &m.source_port;
        else if (k == "destinationIP") meta_field_ = &m.destination_ip;
        else if (k == "destinationPort") meta_field_ = &m.destination_port;
        else if (k == "processPath") meta_field_ = &m.process_path;
        if (meta_field_) slot_ = Slot::MetaField;
        break;
      }
      default:
        break;
    }
    return true;
  }

  // Returning false makes sax_parse report failure instead of throwing, so malformed text ends as
  // an empty optional.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Where { Root, List, Conn, Meta, Chains, Skip };
  enum class Slot { Unknown, UploadTotal, DownloadTotal, Connections, Id, Metadata, Upload, Download, Start,
                    Chains, Rule, RulePayload, MetaField };
  enum class Kind { Null, Unsigned, String, Other };
  struct Level {
    Where where;
    std::vector<std::string> keys;  // of an object; few, so a list beats a hash set
  };
  static constexpr unsigned kHasId = 1, kHasMetadata = 2, kHasUpload = 4, kHasDownload = 8, kHasStart = 16;
  static constexpr unsigned kRequired = kHasId | kHasMetadata | kHasUpload | kHasDownload | kHasStart;

  bool push(Where where) {
    stack_.push_back({where, {}});
    return true;
  }

  // Places one plain value, looking at the level first and at slot_ second. Values inside an array
  // have no key of their own, so slot_ alone would mislead there.
  bool scalar(Kind kind) {
    if (stack_.empty()) return false;  // the answer must be an object
    const Where top = stack_.back().where;
    if (top == Where::Skip) return true;
    // After a connection has ended, slot_ still names its last member. Without this test, a stray
    // 5 in the list after a connection ending in "upload" would overwrite that connection's count.
    if (top == Where::List) return false;
    if (top == Where::Chains) {
      if (kind != Kind::String) return false;
      frame.connections.back().chains.push_back(std::move(*text_));
      return true;
    }
    switch (slot_) {
      case Slot::Unknown:
        return true;
      case Slot::UploadTotal:
      case Slot::DownloadTotal:
        if (kind != Kind::Unsigned) return false;
        (slot_ == Slot::UploadTotal ? frame.upload_total : frame.download_total) = number_;
        (slot_ == Slot::UploadTotal ? root_upload_ : root_download_) = true;
        return true;
      case Slot::Connections:
        return kind == Kind::Null;  // null counts as no connections
      case Slot::Upload:
      case Slot::Download:
        if (kind != Kind::Unsigned) return false;
        (slot_ == Slot::Upload ? frame.connections.back().upload : frame.connections.back().download) = number_;
        seen_ |= slot_ == Slot::Upload ? kHasUpload : kHasDownload;
        return true;
      case Slot::Id:
      case Slot::Start:
      case Slot::Rule:
      case Slot::RulePayload: {
        if (kind != Kind::String) return false;
        auto& c = frame.connections.back();
        if (slot_ == Slot::Id) {
          c.id = std::move(*text_);
          seen_ |= kHasId;
        } else if (slot_ == Slot::Start) {
          c.start = std::move(*text_);
          seen_ |= kHasStart;
        } else {
          (slot_ == Slot::Rule ? c.rule : c.rule_payload) = std::move(*text_);
        }
        return true;
      }
      case Slot::MetaField:
        if (kind != Kind::String) return false;
        *meta_field_ = std::move(*text_);
        return true;
      // Metadata has to be an object and chains an array; a plain value, null included, refuses
      // the answer.
      case Slot::Metadata:
      case Slot::Chains:
        return false;
    }
    return false;
  }

  std::vector<Level> stack_;
  Slot slot_ = Slot::Unknown;
  std::string* meta_field_ = nullptr;
  string_t* text_ = nullptr;
  std::uint64_t number_ = 0;
  unsigned seen_ = 0;
  bool root_upload_ = false;
  bool root_download_ = false;
  bool done_ = false;
};

// Newest goes to the front and the oldest falls off the back, so a 501st entry drops the one that
// closed first. Speeds are cleared because the last measured rate no longer applies.
void push_closed(Snapshot& s, Connection c) {
  c.upload_speed = 0;
  c.download_speed = 0;
  s.closed.push_front(std::move(c));
  while (s.closed.size() > kHistoryLimit) s.closed.pop_back();
}

// Bytes per second, rounded down: 3000 after 1000 over 1.5 seconds is 1333.33, so 1333. A counter
// that stood still or went back gives 0, which also keeps the unsigned subtraction from wrapping.
// elapsed must be above 0; accept checks that before calling.
std::uint64_t per_second(std::uint64_t now, std::uint64_t before, double elapsed) {
  if (now <= before) return 0;
  const double v = std::trunc(static_cast<double>(now - before) / elapsed);
  // As a double this literal rounds to 2^64, the first value the result type cannot hold. Casting
  // that or more would be undefined, so the speed stops at the maximum.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// All or nothing: one malformed connection among thousands yields no frame. A partial list would
// make the connections left out look closed to accept.
std::optional<Frame> parse_frame(std::string_view text) {
  FrameReader reader;
  const bool ok = zv::json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok || !reader.complete()) return std::nullopt;
  return std::move(reader.frame);
}

zv::ordered_json Connection::to_json() const {
  zv::ordered_json m = zv::ordered_json::object();
  m["network"] = metadata.network;
  m["type"] = metadata.type;
  m["host"] = metadata.host;
  m["sourceIP"] = metadata.source_ip;
  m["sourcePort"] = metadata.source_port;
  m["destinationIP"] = metadata.destination_ip;
  m["destinationPort"] = metadata.destination_port;
  m["processPath"] = metadata.process_path;
  zv::ordered_json out = zv::ordered_json::object();
  out["id"] = id;
  out["metadata"] = std::move(m);
  out["upload"] = upload;
  out["download"] = download;
  out["start"] = start;
  out["chains"] = chains;
  out["rule"] = rule;
  out["rulePayload"] = rule_payload;
  out["uploadSpeed"] = upload_speed;
  out["downloadSpeed"] = download_speed;
  return out;
}

zv::ordered_json Snapshot::to_json() const {
  zv::ordered_json out = zv::ordered_json::object();
  out["session"] = session;
  out["running"] = running;
  // The member is present in both cases, as a message key after a failed sample and as null
  // otherwise.
  out["error"] = error ? zv::ordered_json(*error) : zv::ordered_json(nullptr);
  out["uploadTotal"] = upload_total;
  out["downloadTotal"] = download_total;
  zv::ordered_json a = zv::ordered_json::array();
  for (const auto& c : active) a.push_back(c.to_json());
  zv::ordered_json z = zv::ordered_json::array();
  for (const auto& c : closed) z.push_back(c.to_json());
  out["active"] = std::move(a);
  out["closed"] = std::move(z);
  return out;
}

// Runs on every round of the loop, so an unchanged endpoint must leave everything as it is. Losing
// the core keeps the session number and totals; the next core then raises the number by one and
// starts with empty lists, history included.
void Monitor::switch_to(const std::optional<tray_speed::Endpoint>& next) {
  if (tray_speed::same(endpoint, next)) return;
  endpoint = next;
  // The time belongs to the old core's counters; dropping it keeps the next core's first answer
  // from being given speeds.
  last_sample.reset();
  if (next) {
    Snapshot fresh;
    fresh.session = snapshot.session + 1;
    fresh.running = true;
    snapshot = std::move(fresh);
    return;
  }
  for (auto& c : snapshot.active) push_closed(snapshot, std::move(c));
  snapshot.active.clear();
  snapshot.running = false;
  snapshot.error.reset();
}

// Indexes the old list by id, lets each new connection claim its predecessor, and treats whatever
// is left unclaimed as closed. The time base moves only here, so after failed samples or a pause
// the speed is an average over the whole gap: 4000 more bytes after 4 seconds is 1000 per second.
void Monitor::accept(Frame frame, Clock::time_point now) {
  std::optional<double> elapsed;
  // No earlier sample leaves elapsed empty, and a clock that has not advanced gives 0; either way
  // the speeds keep their default 0 and nothing is divided by zero.
  if (last_sample)
    elapsed = now > *last_sample ? std::chrono::duration<double>(now - *last_sample).count() : 0.0;
  std::unordered_map<std::string, Connection> previous;
  previous.reserve(snapshot.active.size());
  for (auto& c : snapshot.active) {
    // The id is copied before the connection is moved, since the moved object would no longer hold
    // its text.
    std::string id = c.id;
    previous.insert_or_assign(std::move(id), std::move(c));
  }
  snapshot.active.clear();
  for (auto& c : frame.connections) {
    auto it = previous.find(c.id);
    // A connection not seen before has no earlier count to compare, so it starts at speed 0 even
    // if it already carried bytes.
    if (it == previous.end()) continue;
    if (elapsed && *elapsed > 0) {
      c.upload_speed = per_second(c.upload, it->second.upload, *elapsed);
      c.download_speed = per_second(c.download, it->second.download, *elapsed);
    }
    // Claimed entries leave the map, so that only vanished connections remain for the history
    // below.
    previous.erase(it);
  }
  for (auto& [id, c] : previous) push_closed(snapshot, std::move(c));
  // The start texts are compared as strings, later ones first, and equal starts fall back to the
  // id. The fixed order keeps rows from jumping between samples when the controller lists them
  // differently.
  std::stable_sort(frame.connections.begin(), frame.connections.end(), [](const Connection& a, const Connection& b) {
    if (a.start != b.start) return a.start > b.start;
    return a.id < b.id;
  });
  snapshot.active = std::move(frame.connections);
  snapshot.upload_total = frame.upload_total;
  snapshot.download_total = frame.download_total;
  snapshot.error.reset();
  last_sample = now;
}

// The byte counts and last_sample stay, so the next good answer can still be measured against the
// last good one.
void Monitor::fail(std::string key) {
  snapshot.error = std::move(key);
  for (auto& c : snapshot.active) c.upload_speed = c.download_speed = 0;
}

bool Monitor::holds_process(std::string_view path) const {
  for (const auto& c : snapshot.active)
    if (c.metadata.process_path == path) return true;
  for (const auto& c : snapshot.closed)
    if (c.metadata.process_path == path) return true;
  return false;
}

zv::Status Interest::set(std::string_view kind, bool on, std::uint64_t ticket) {
  Entry* entry = kind == "summary" ? &summary_ : kind == "details" ? &details_ : nullptr;
  if (!entry) return zv::fail("native.connectionWatchInvalid");
  std::lock_guard lock(entry->mutex);
  // Requests may arrive out of order: if ticket 5 switches off and ticket 4 then asks for on, 4 is
  // ignored and the page stays unwatched. An equal ticket is still applied.
  if (ticket >= entry->ticket) {
    entry->ticket = ticket;
    entry->on = on;
  }
  return {};
}

// The two locks are taken one after the other, never together, so no lock order is needed between
// the entries.
bool Interest::wants() const {
  {
    std::lock_guard lock(summary_.mutex);
    if (summary_.on) return true;
  }
  std::lock_guard lock(details_.mutex);
  return details_.on;
}

// Does not wait for the lock, so a long operation on Core cannot stall the caller. An error means
// the state is unknown for now, while an empty optional means there is surely no connected core;
// the loop leaves the picture alone on the first and ends the live list on the second.
zv::Result<std::optional<tray_speed::Endpoint>> endpoint(Guarded<Core>& core) {
  auto lock = core.try_lock();
  if (!lock || lock->poisoned()) return zv::fail("native.connectionStateBusy");
  const Core& c = **lock;
  if (c.phase == connection::Phase::Connected && c.process && c.endpoint)
    return std::optional<tray_speed::Endpoint>(c.endpoint);
  return std::optional<tray_speed::Endpoint>();
}

boost::asio::awaitable<zv::Result<Frame>> sample(tray_speed::Endpoint ep) {
  controller_http::Call call;
  call.path = "/connections";
  auto outcome = co_await controller_http::exchange(std::move(ep), std::move(call));
  if (!outcome.reply) {
    switch (outcome.failure) {
      case controller_http::Failure::Send: co_return zv::fail("native.connectionsUnavailable");
      case controller_http::Failure::Read: co_return zv::fail("native.connectionsReadInterrupted");
      case controller_http::Failure::TooLarge: co_return zv::fail("native.connectionsTooLarge");
    }
  }
  // exchange leaves the body unread for these statuses, so they need their own error before
  // parsing. Other statuses go on to the parser, which refuses an empty body.
  if (outcome.reply->status >= 400 && outcome.reply->status <= 599) co_return zv::fail("native.connectionsReadRejected");
  auto frame = parse_frame(outcome.reply->body);
  if (!frame) co_return zv::fail("native.connectionsDataInvalid");
  co_return std::move(*frame);
}

namespace {

namespace asio = boost::asio;

// The shared pointers are taken by value, so the coroutine's frame keeps core, monitor and
// interest alive while it is suspended.
asio::awaitable<void> monitor_task(std::shared_ptr<Guarded<Core>> core, SharedMonitor monitor,
                                   std::shared_ptr<Interest> interest, WindowVisible visible) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto sleep = [&timer](std::chrono::milliseconds d) {
    timer.expires_after(d);
    return timer.async_wait(asio::use_awaitable);
  };
  for (;;) {
    // An empty visible function counts as visible. The short wait lets a page that starts watching
    // see data within about a quarter of a second instead of a full one.
    if (!interest->wants() || (visible && !visible())) {
      co_await sleep(std::chrono::milliseconds(250));
      continue;
    }
    auto e = endpoint(*core);
    if (!e) {
      co_await sleep(std::chrono::seconds(1));
      continue;
    }
    {
      auto lock = monitor->lock();
      if (!lock.poisoned()) lock->switch_to(*e);
    }
    if (!*e) {
      co_await sleep(std::chrono::seconds(1));
      continue;
    }
    auto result = co_await sample(**e);
    // The core may have stopped or been replaced while the request was under way. Such an answer,
    // or failure, is dropped, because it would be booked to a session it does not belong to.
    auto e2 = endpoint(*core);
    if (!e2 || !*e2 || !(**e2 == **e)) {
      co_await sleep(std::chrono::seconds(1));
      continue;
    }
    {
      auto lock = monitor->lock();
      if (!lock.poisoned()) {
        if (result) lock->accept(std::move(*result), Clock::now());
        else lock->fail(result.error());
      }
    }
    co_await sleep(std::chrono::seconds(1));
  }
}

}  // namespace

void start(zv::dispatcher::Runtime& runtime, std::shared_ptr<Guarded<Core>> core, SharedMonitor monitor,
           std::shared_ptr<Interest> interest, WindowVisible visible) {
  asio::co_spawn(asio::make_strand(runtime.io()),
                 monitor_task(std::move(core), std::move(monitor), std::move(interest), std::move(visible)),
                 asio::detached);
}

zv::Result<zv::ordered_json> list_connections(Guarded<Monitor>& monitor) {
  // Copied under the lock and turned into JSON after it is released, so that a long list does not
  // hold up the monitor.
  Snapshot copy;
  {
    auto lock = monitor.lock();
    if (lock.poisoned()) return zv::fail("native.connectionsListFailed");
    copy = lock->snapshot;
  }
  return copy.to_json();
}

zv::Result<zv::ordered_json> connection_traffic(Guarded<tray_speed::TrafficState>& traffic, Guarded<Monitor>& monitor) {
  // Both locks are held together, traffic first and monitor second; code that needs both must keep
  // this order or risk a deadlock.
  auto t = traffic.lock();
  if (t.poisoned()) return zv::fail("native.connectionsListFailed");
  auto m = monitor.lock();
  if (m.poisoned()) return zv::fail("native.connectionsListFailed");
  zv::ordered_json out = zv::ordered_json::object();
  // The two states are updated separately and may briefly refer to different cores; the totals are
  // then given as 0 rather than mixed with another core's speeds.
  const bool same = tray_speed::same(m->endpoint, t->endpoint);
  out["uploadTotal"] = same ? m->snapshot.upload_total : 0;
  out["downloadTotal"] = same ? m->snapshot.download_total : 0;
  t->snapshot(Clock::now()).write_into(out);
  return out;
}

// Only hex digits, and dashes at positions 8, 13, 18 and 23, get through, so close_connections can
// append the id to the request path without encoding it.
bool uuid_text(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Without an id, all connections are closed. The references must stay valid until the exchange
// ends. The snapshot is not touched here: closed connections move into the history when the next
// sample no longer lists them.
boost::asio::awaitable<zv::Result<zv::ordered_json>> close_connections(Guarded<Core>& core, Guarded<Monitor>& monitor,
                                                                       std::uint64_t session,
                                                                       std::optional<std::string> id) {
  if (id && !uuid_text(*id)) co_return zv::fail("native.connectionIdInvalid");
  auto e = endpoint(core);
  if (!e) co_return std::move(e).take_error();
  if (!*e) co_return zv::fail("native.notConnected");
  {
    auto lock = monitor.lock();
    if (lock.poisoned()) co_return zv::fail("native.connectionStateUnreadable");
    // The caller's list must come from the present session, and the monitor must already follow
    // the same core as Core does; otherwise the request would reach a core whose connections the
    // caller has not seen.
    if (lock->snapshot.session != session || !lock->endpoint || !(*lock->endpoint == **e))
      co_return zv::fail("native.connectionSessionChangedRetry");
  }
  controller_http::Call call;
  call.method = "DELETE";
  call.path = id ? "/connections/" + *id : std::string("/connections");
  call.read_body = false;
  auto outcome = co_await controller_http::exchange(**e, std::move(call));
  if (!outcome.reply) co_return zv::fail("native.closeConnectionFailed");
  // Only a success closed anything: a redirect or an informational answer is a refusal too.
  if (outcome.reply->status < 200 || outcome.reply->status > 299) co_return zv::fail("native.closeConnectionRejected");
  co_return zv::ordered_json(nullptr);
}

// Cuts at the last " (" only when the path ends in ")" and no slash lies between them. "/opt/a
// (b)/c" ends in "c" and "/opt/a (b/c)" has a slash inside, so both come back unchanged.
std::string strip_process_note(std::string path) {
  const auto at = path.rfind(" (");
  if (at == std::string::npos || path.empty() || path.back() != ')') return path;
  const std::string_view inside(path.data() + at + 2, path.size() - at - 2);
  if (inside.find('/') != std::string_view::npos || inside.find('\\') != std::string_view::npos) return path;
  path.erase(at);
  return path;
}

}  // namespace connections
