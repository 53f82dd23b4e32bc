/*
 * Bridges the page's LAN commands to the LAN service and passes the service's events back. A
 * command obtains the shared service through `LanTransferState::service()`, which builds it on
 * first use, and turns a service error into a message key with `map_err`. `ensure_started`
 * subscribes a forwarder before it starts the service, and from then on events travel through
 * `event_payload` to the sink. Settings live both in the service and in the state's config record,
 * so the commands that change them update the service first. Dialog answers come back through a
 * one-shot channel, and the open, reveal and copy work runs on a separate thread pool.
 */
#include "lan_transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/await_on.hpp"
#include "common/files.hpp"
#include "lan-service/src/discovery.hpp"
#include "lan-service/src/security.hpp"
#include "src/lan/lan_files.hpp"
#include "src/state/state_commands.hpp"

namespace zv::lan {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lan_service::LanError;
using lan_service::LanService;
using zv::dispatcher::command;
using zv::dispatcher::Runs;
using zv::dispatcher::State;

namespace {

void log_line(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s lan_transfer: %s\n", level, text.c_str());
}

zv::Error err(const LanError& e) { return zv::fail(map_err(e)); }

using Svc = std::shared_ptr<LanService>;

// The one-shot reply slot of a dialog: the shell's callback fills it once; a callback dropped without
// an answer leaves it empty, which the waiting command reports as a lost answer.
template <class T>
struct ReplySlot {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  // Shared rather than owned, because the shell's callback may outlive the waiting command; a late
  // answer then still has a channel to go to.
  std::shared_ptr<Channel> ch;
  // Room for one message lets the shell answer before `wait` is reached: the answer stays
  // buffered, where a channel without a buffer would refuse the `try_send`.
  explicit ReplySlot(asio::any_io_executor ex) : ch(std::make_shared<Channel>(ex, 1)) {}

  // The callback handed to the shell. Its last copy going away unanswered sends the "lost" mark.
  std::function<void(std::optional<T>)> callback() {
    // Shared by all copies of the callback, since `std::function` may copy its target. The
    // destructor therefore runs once, after the last copy is gone, and not for each copy.
    struct Sender {
      std::shared_ptr<Channel> ch;
      bool sent = false;
      ~Sender() {
        // `try_send` never waits, which a destructor on an arbitrary thread could not do. The
        // error code is what `wait` uses to tell a lost answer from a cancelled dialog, as both
        // carry an empty value.
        if (!sent) (void)ch->try_send(asio::error::operation_aborted, std::nullopt);
      }
    };
    auto s = std::make_shared<Sender>();  // made in place: a moved-from copy would report a loss
    s->ch = ch;
    return [s](std::optional<T> v) {
      // Set before the send, so the destructor that follows does not add a "lost" mark behind a
      // real answer.
      s->sent = true;
      (void)s->ch->try_send(boost::system::error_code{}, std::move(v));
    };
  }
  // None when the answer was lost; else the answer (itself none when cancelled).
  asio::awaitable<std::optional<std::optional<T>>> wait() {
    // `as_tuple` hands the error code back as a value; without it the "lost" mark would be thrown
    // as an exception out of the command.
    auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    // The outer optional says that an answer came, the inner one whether something was chosen. The
    // type is spelled out so that an empty inner value does not collapse into an empty outer one.
    co_return std::optional<std::optional<T>>(std::move(v));
  }
};

// The service for a command: built on first use, never started here.
#define ZV_LAN_SERVICE(state)                     \
  auto built_ = (state).service();                \
  if (!built_) co_return err(built_.error());     \
  Svc svc = std::move(built_.value())

std::optional<asio::ip::tcp::endpoint> parse_addr(std::string text) {
  // A view into the by-value parameter `text`, so trimming moves only the ends of the view and
  // copies nothing.
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  auto parse_port = [](std::string_view p) -> std::optional<std::uint16_t> {
    // The five-digit limit keeps `v` at 99999 or less, so the sum below cannot overflow. It also
    // refuses zero-padded ports longer than five digits, while "00080" still reads as 80.
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits can still exceed a port: "65535" passes and "65536" is refused here, before the
    // narrowing cast would wrap it to 0.
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  boost::system::error_code ec;
  if (s.starts_with("[")) {
    auto close = s.find(']');
    // The bracketed form needs a port. "[::1]" ends at the bracket and is refused, and so is
    // "[::1]8080" without the colon. The size test comes first so that the index after the bracket
    // is in range.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    // For "[::1]:80" the bracket closes at index 4, so the address is the 3 characters from index
    // 1, "::1", and the port text starts at index 6.
    auto addr = asio::ip::make_address_v6(std::string(s.substr(1, close - 1)), ec);
    auto port = parse_port(s.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, *port);
  }
  auto colon = s.find(':');
  // Exactly one colon means IPv4 with a port. A bare IPv6 address has at least two, so "::1" falls
  // through to the last form instead of being split at its first colon.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    auto addr = asio::ip::make_address_v4(std::string(s.substr(0, colon)), ec);
    auto port = parse_port(s.substr(colon + 1));
    if (!ec && port) return asio::ip::tcp::endpoint(addr, *port);
    // Returns here rather than trying the last form: text with a single colon is not a valid
    // address of either family.
    return std::nullopt;
  }
  auto addr = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, lan_service::scan::kScanPort);
}

// Compares two directories by their components without touching the disk. "/home/u/Downloads/" and
// "/home/./u/Downloads" are equal; ".." and symbolic links are not resolved, so two spellings
// through them count as different.
bool same_dir(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p) {
      std::string s = c.string();
      // A trailing slash yields an empty last component. The root "/" is kept as a component of
      // its own, so "/a" and "a" stay different.
      if (s.empty() || s == ".") continue;
      parts.push_back(s);
    }
    return parts;
  };
  return norm(a) == norm(b);
}

// The alias's length in Unicode scalar values.
std::size_t scalar_count(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é1" is three bytes, C3 A9
  // 31; A9 is skipped, which gives 2. The count is exact only for valid UTF-8.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// ---- state, errors, events ----------------------------------------------------------------------------------

lan_service::LanResult<std::shared_ptr<LanService>> LanTransferState::service() {
  // Held during the build too, so two commands arriving together cannot create two services.
  std::lock_guard lock(service_mu_);
  if (service_) return service_;
  auto built = LanService::create(config(), ex_, options_);
  // A failure is not remembered: `service_` stays empty and the next command tries the build
  // again.
  if (!built) return built.error();
  service_ = built.value();
  return service_;
}

// Stops the service at shutdown and blocks the caller for at most `limit`. The coroutine runs on
// `ex_`, so a caller that is the only thread running that executor would just wait out the limit
// without any progress.
void LanTransferState::quit(std::chrono::milliseconds limit) {
  std::shared_ptr<LanService> svc;
  {
    // The lock covers only the copy of the pointer, so commands that call `service()` are not held
    // up during the wait below.
    std::lock_guard lock(service_mu_);
    svc = service_;
  }
  // Reads the member instead of calling `service()`, so quitting does not build a service that no
  // command ever needed.
  if (!svc) return;
  auto done = asio::co_spawn(ex_, svc->quit(), asio::use_future);
  (void)done.wait_for(limit);
}

std::string map_err(const LanError& e) { return e.ipc_key(); }

// The keys must stay the same as `kKeys` in the argument codec below, because the page sends the
// same record back to `lan_update_settings`.
zv::ordered_json to_json(const LanSettingsView& v) {
  zv::ordered_json o = zv::ordered_json::object();
  o["alias"] = v.alias;
  o["discoverable"] = v.discoverable;
  o["acceptIncoming"] = v.accept_incoming;
  o["autoAcceptTrusted"] = v.auto_accept_trusted;
  o["defaultSaveDir"] = v.default_save_dir;
  o["maxConcurrent"] = v.max_concurrent;
  return o;
}

LanSettingsView settings_view(const lan_service::LanConfig& c) {
  LanSettingsView v;
  v.alias = c.alias;
  v.discoverable = c.discoverable;
  v.accept_incoming = c.accept_incoming;
  v.auto_accept_trusted = c.auto_accept;
  // A path on disk may hold bytes that are not UTF-8, while a JSON string has to be UTF-8. The
  // displayed text can therefore differ from the real path.
  v.default_save_dir = lan_service::security::lossy_utf8(c.receive_dir.string());
  v.max_concurrent = static_cast<std::uint32_t>(c.max_concurrent);
  return v;
}

// Maps a service event to the page's event name and its JSON body. The names are string literals,
// so the returned view stays valid after the event is gone.
std::pair<std::string_view, zv::ordered_json> event_payload(const lan_service::LanEvent& e) {
  using namespace lan_service;
  if (auto* d = std::get_if<DevicesEvent>(&e)) {
    ojson a = ojson::array();
    for (const auto& dev : d->devices) a.push_back(to_json(dev));
    return {"lan://devices", a};
  }
  if (auto* in = std::get_if<IncomingEvent>(&e)) {
    ojson o = ojson::object();
    o["taskId"] = in->task_id;
    o["peerAlias"] = in->peer_alias;
    ojson files = ojson::array();
    for (const auto& [name, size] : in->files) {
      ojson f = ojson::object();
      f["name"] = name;
      f["size"] = size;
      files.push_back(f);
    }
    o["files"] = files;
    o["totalSize"] = in->total_size;
    // The key is present in either case, with null when there is no text, so the page can test the
    // value rather than whether the key exists.
    o["text"] = in->text ? ojson(*in->text) : ojson(nullptr);
    return {"lan://incoming", o};
  }
  if (auto* t = std::get_if<TransferEvent>(&e)) return {"lan://transfer", lan_service::to_json(t->task)};
  if (auto* p = std::get_if<ProgressEvent>(&e)) return {"lan://progress", lan_service::to_json(p->progress)};
  if (auto* tx = std::get_if<TextEvent>(&e)) return {"lan://text", lan_service::to_json(tx->row)};
  // Pair and sync requests share this shape; the page tells them apart by the event name alone.
  auto view = [](std::string_view id, const std::string& alias, const std::string& fp) {
    ojson o = ojson::object();
    o["requestId"] = id;
    o["peerAlias"] = alias;
    o["peerFingerprint"] = fp;
    return o;
  };
  if (auto* pr = std::get_if<PairRequestEvent>(&e))
    return {"lan://pair", view(pr->request_id, pr->peer_alias, pr->peer_fingerprint)};
  // The last alternative is fetched without a test. An event type added to the variant without a
  // branch above would end here and make `std::get` throw `std::bad_variant_access`.
  const auto& sy = std::get<SyncRequestEvent>(e);
  return {"lan://sync", view(sy.request_id, sy.peer_alias, sy.peer_fingerprint)};
}

void emit_event(EventSink& sink, const lan_service::LanEvent& e) {
  auto [name, payload] = event_payload(e);
  (void)sink.emit(name, payload);  // a failed emit is dropped; the next event of its kind catches up
}

// Builds the service if needed, attaches the event forwarder and starts the service. `lan_start`
// and `autostart` both come through here, so it has to cope with being called again. `sink` and
// `state` are references and must outlive the coroutine.
asio::awaitable<zv::Status> ensure_started(EventSink& sink, LanTransferState& state) {
  log_line("INFO", "[lan] ensure_started: begin");
  auto built = state.service();
  if (!built) {
    log_line("WARN", "[lan] ensure_started: service() failed: " + built.error().debug());
    co_return err(built.error());
  }
  Svc svc = built.value();
  log_line("INFO", "[lan] ensure_started: service ready, fingerprint=" + svc->fingerprint());
  // Only a false answer spawns a forwarder. With a second one, the page would receive each event
  // twice.
  if (!state.mark_started()) {
    // Subscribed before the first start, so the forwarder sees every event of it.
    auto rx = svc->subscribe();
    // The lambda captures nothing and takes its data as parameters: those are copied into the
    // coroutine frame, whereas captures would be lost with the temporary lambda. The sink goes in
    // as a plain pointer, so it must live as long as the forwarder runs.
    asio::co_spawn(
        state.executor(),
        [](std::shared_ptr<lan_service::EventReceiver> rx, EventSink* sink) -> asio::awaitable<void> {
          for (;;) {
            auto e = co_await rx->next();
            // An empty result from the receiver ends the forwarder; nothing else leaves this loop
            // normally.
            if (!e) co_return;
            emit_event(*sink, *e);
          }
        }(rx, &sink),
        asio::detached);
  }
  log_line("INFO", "[lan] ensure_started: calling service.start()");
  // Called whether or not a forwarder was just spawned, so `lan_start` after `lan_stop` reaches
  // the service again.
  auto started = co_await svc->start();
  if (!started) {
    log_line("WARN", "[lan] ensure_started: start failed: " + started.error().debug());
    co_return err(started.error());
  }
  auto addr = svc->local_addr();
  log_line("INFO", "[lan] ensure_started: start OK, local_addr=" +
                       (addr ? fmt::format("Some({}:{})", addr->address().to_string(), addr->port()) : "None"));
  co_return zv::Status{};
}

// Starts the service without a command waiting for the result, so a failure goes to the log and is
// not passed on. A later `lan_start` takes the same path and reports its error to the page.
asio::awaitable<void> autostart(EventSink& sink, LanTransferState& state) {
  log_line("INFO", "[lan] autostart: task entered");
  auto r = co_await ensure_started(sink, state);
  if (!r) log_line("WARN", "[lan] autostart: LAN service startup failed: " + r.error());
}

// Reports a laptop when `dir` has an entry whose name begins with "BAT" or "CMB": "BAT0" matches,
// "AC" does not. A directory that is missing or cannot be read counts as a desktop.
lan_service::protocol::DeviceType detect_device_type(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return lan_service::protocol::DeviceType::Desktop;
  // `increment(ec)` is used in place of `++` so that a read error in the middle of the listing
  // ends the search instead of throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() >= 3 && (name.compare(0, 3, "BAT") == 0 || name.compare(0, 3, "CMB") == 0))
      return lan_service::protocol::DeviceType::Laptop;
  }
  return lan_service::protocol::DeviceType::Desktop;
}

// Derives the first device name from the host name: "mypc.local" becomes "mypc". A name with
// nothing left, such as ".local" or only spaces, gets the fixed fallback, so the alias is not
// empty.
std::string default_alias(std::string host) {
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  std::string trimmed = trim_white_space(host);
  return trimmed.empty() ? "Zorvantel" : trimmed;
}

}  // namespace zv::lan

// The settings record as a command argument: an object with the six keys, or an array of six values.
template <>
struct zv::dispatcher::ArgCodec<zv::lan::LanSettingsView> {
  // Gathers the six values in `kKeys` order from either form, then decodes them by index. The
  // first missing key or wrong type ends the decoding with its error; additional object keys are
  // ignored.
  static zv::Result<zv::lan::LanSettingsView> decode(const zv::json& v) {
    // The order is part of the contract: the array form has no names, and the indexes used below
    // (0 alias, 1 to 3 the flags, 4 directory, 5 limit) refer to it.
    static constexpr const char* kKeys[] = {"alias",           "discoverable",   "acceptIncoming",
                                            "autoAcceptTrusted", "defaultSaveDir", "maxConcurrent"};
    // Pointers into `v`, which outlives this call, so nothing is copied before its type has been
    // checked.
    std::vector<const zv::json*> values;
    if (v.is_object()) {
      for (const char* k : kKeys) {
        auto it = v.find(k);
        if (it == v.end()) return zv::fail(std::string("missing field `") + k + "`");
        values.push_back(&*it);
      }
    } else if (v.is_array()) {
      if (v.size() != 6) return zv::fail("invalid length " + std::to_string(v.size()) + ", expected struct LanSettingsView with 6 elements");
      for (const auto& x : v) values.push_back(&x);
    } else {
      return invalid_type(v, "struct LanSettingsView");
    }
    zv::lan::LanSettingsView out;
    auto str = ArgCodec<std::string>::decode(*values[0]);
    if (!str) return std::move(str).take_error();
    out.alias = *str;
    // The three flags sit next to each other in `kKeys`, so the index selects the field: 1
    // discoverable, 2 acceptIncoming, 3 autoAcceptTrusted.
    for (int i : {1, 2, 3}) {
      auto b = ArgCodec<bool>::decode(*values[i]);
      if (!b) return std::move(b).take_error();
      (i == 1 ? out.discoverable : i == 2 ? out.accept_incoming : out.auto_accept_trusted) = *b;
    }
    auto dir = ArgCodec<std::string>::decode(*values[4]);
    if (!dir) return std::move(dir).take_error();
    out.default_save_dir = *dir;
    auto mc = ArgCodec<std::uint32_t>::decode(*values[5]);
    if (!mc) return std::move(mc).take_error();
    out.max_concurrent = *mc;
    return out;
  }
};

namespace zv::lan {

namespace {

using lan_service::storage::HistoryRow;

// Applies the settings one after another and stops at the first failure. The state's config record
// changes only at the end, once the service has accepted them all; steps the service took before a
// failure are not undone here.
asio::awaitable<zv::Result<zv::ordered_json>> update_settings(State<LanTransferState> st, LanSettingsView in) {
  // The macro expands to declarations and a `co_return`, not to a block, so `svc` stays visible
  // afterwards. It works only inside a coroutine and once per scope.
  ZV_LAN_SERVICE(*st);
  // The receive directory first; unchanged (component by component) writes nothing.
  fs::path resolved = svc->save_directory();
  if (!same_dir(fs::path(in.default_save_dir), resolved)) {
    auto set = svc->set_save_directory(in.default_save_dir);
    if (!set) co_return zv::fail("native.lanSaveDirectoryFailed");
    // The config record gets the directory as the service returned it, not the text the page sent.
    resolved = set.value();
  }
  std::string alias = trim_white_space(in.alias);
  std::size_t n = scalar_count(alias);
  // Measured after trimming and in characters, not bytes: 64 Chinese characters pass although they
  // take 192 bytes, and a name of spaces only has length 0 and is refused.
  if (n < 1 || n > 64) co_return err(LanError::config("设备名需为 1-64 个字符"));
  if (auto r = svc->save_alias(alias); !r) co_return err(r.error());
  co_await svc->refresh_beacon();
  if (auto r = svc->save_discoverable(in.discoverable); !r) co_return err(r.error());
  co_await svc->refresh_beacon();
  if (auto r = svc->set_accept_incoming(in.accept_incoming); !r) co_return err(r.error());
  if (auto r = svc->set_auto_accept(in.auto_accept_trusted); !r) co_return err(r.error());
  LanSettingsView out;
  // The callback writes to `out` and reads locals by reference, so this relies on `update_config`
  // running it before returning. Building the view from the same record makes the reply match what
  // was stored.
  st->update_config([&](lan_service::LanConfig& c) {
    c.alias = in.alias;
    c.discoverable = in.discoverable;
    c.accept_incoming = in.accept_incoming;
    c.auto_accept = in.auto_accept_trusted;
    c.receive_dir = resolved;
    // A limit of 0 is raised to 1 before it is stored, and the reply shows the 1.
    c.max_concurrent = in.max_concurrent == 0 ? 1 : in.max_concurrent;
    out = settings_view(c);
  });
  co_return to_json(out);
}

// The recorded-path check and the file-system work of open, reveal and copy, as one blocking job.
template <class F>
asio::awaitable<zv::Status> pool_job(F job) {
  // Nothing suspends between the start and end of `job`, so the path check and the action that
  // depends on it run back to back on one thread.
  co_return job();
}

// Runs `job` on a pool thread and resumes the command with its status, so slow disk or process
// work does not block the command's own executor.
template <class F>
asio::awaitable<zv::Status> on_pool(F job) {
  // A static inside a template exists once per job type, so open, reveal and copy each get their
  // own two threads, created on first use.
  static asio::thread_pool pool(2);
  co_return co_await zv::await_on(pool, pool_job(std::move(job)));
}

// Follows symbolic links and answers false on an error instead of throwing. Callers pass a
// canonical path, in which links are already resolved.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// The commands by name. The strings in braces name the page's arguments in the order of the
// handler's parameters after the `State` ones, so the two must change together. The handlers
// capture nothing; what they need arrives as parameters, which live in the coroutine frame across
// each `co_await`.
zv::dispatcher::Table table() {
  using zv::ordered_json;
  using zv::Result;
  using zv::Status;
  using ojson = lan_service::ojson;
  return {
      command("lan_start", Runs::Task, {},
              [](State<EventSink> sink, State<LanTransferState> st) -> asio::awaitable<Status> {
                co_return co_await ensure_started(*sink, *st);
              }),
      command("lan_stop", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                co_await svc->stop();
                co_return Status{};
              }),
      command("lan_list_transfers", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Result<ordered_json>> {
                ZV_LAN_SERVICE(*st);
                ojson a = ojson::array();
                for (const auto& t : svc->transfers()) a.push_back(lan_service::to_json(t));
                co_return a;
              }),
      command("lan_send_files", Runs::Task, {"fingerprint", "paths"},
              [](State<LanTransferState> st, std::string fp,
                 std::vector<std::string> paths) -> asio::awaitable<Result<std::vector<std::string>>> {
                ZV_LAN_SERVICE(*st);
                auto ids = co_await svc->send_files(fp, std::move(paths));
                if (!ids) co_return err(ids.error());
                co_return std::move(ids.value());
              }),
      command("lan_pause_transfer", Runs::Task, {"task"},
              [](State<LanTransferState> st, std::string task) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                if (auto r = svc->pause(task); !r) co_return err(r.error());
                co_return Status{};
              }),
      command("lan_resume_transfer", Runs::Task, {"task"},
              [](State<LanTransferState> st, std::string task) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                if (auto r = co_await svc->resume(task); !r) co_return err(r.error());
                co_return Status{};
              }),
      command("lan_cancel_transfer", Runs::Task, {"task"},
              [](State<LanTransferState> st, std::string task) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                svc->cancel(task);
                co_return Status{};
              }),
      command("lan_pair", Runs::Task, {"fingerprint"},
              [](State<LanTransferState> st, std::string fp) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                if (auto r = co_await svc->pair(fp); !r) co_return err(r.error());
                co_return Status{};
              }),
      command("lan_sync_pull", Runs::Task, {"fingerprint"},
              [](State<LanTransferState> st, std::string fp) -> asio::awaitable<Result<std::string>> {
                ZV_LAN_SERVICE(*st);
                auto r = co_await svc->sync_pull(fp);
                if (!r) co_return err(r.error());
                co_return std::move(r.value());
              }),
      command("lan_send_text", Runs::Task, {"fingerprint", "text"},
              [](State<LanTransferState> st, std::string fp, std::string text) -> asio::awaitable<Result<ordered_json>> {
                ZV_LAN_SERVICE(*st);
                auto r = co_await svc->send_text(fp, text);
                if (!r) co_return err(r.error());
                co_return lan_service::to_json(r.value());
              }),
      command("lan_add_manual_device", Runs::Task, {"addr"},
              [](State<LanTransferState> st, std::string addr) -> asio::awaitable<Result<ordered_json>> {
                // Parsed before the service is asked for, so a mistyped address is refused without
                // building anything.
                auto ep = parse_addr(addr);
                if (!ep) co_return zv::fail("native.lanInvalidAddress");
                ZV_LAN_SERVICE(*st);
                auto r = co_await svc->add_manual_device(*ep);
                if (!r) co_return err(r.error());
                co_return lan_service::to_json(r.value());
              }),
      command("lan_scan_subnet", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                co_await svc->scan_subnet();
                co_return Status{};
              }),
      command("lan_refresh_devices", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                co_await svc->refresh_devices();
                co_return Status{};
              }),
      command("lan_get_local_device", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Result<ordered_json>> {
                ZV_LAN_SERVICE(*st);
                auto c = st->config();
                ojson o = ojson::object();
                // The card shows the name peers see: the service's live alias, not the configured text.
                o["alias"] = svc->alias();
                o["fingerprint"] = svc->fingerprint();
                o["deviceType"] = std::string(lan_service::protocol::device_type_name(c.device_type));
                o["port"] = c.port;
                // The first usable interface supplies the address. A failed lookup and an empty
                // list both give null, so the card can still be shown without a network.
                auto ifs = lan_service::discovery::usable_interfaces();
                if (ifs && !ifs.value().empty())
                  o["ip"] = ifs.value().front().addr.to_string();
                else
                  o["ip"] = nullptr;
                co_return o;
              }),
      command("lan_respond_incoming", Runs::Task, {"task", "accept", "dir"},
              [](State<LanTransferState> st, std::string task, bool accept,
                 std::optional<std::string> dir) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                auto r = svc->respond_incoming(task, accept, std::move(dir));
                if (!r) {
                  // For this call a `Config` error is reported as a problem with the save
                  // directory, which the user can correct by choosing another; other kinds keep
                  // their own key.
                  if (r.error().kind == lan_service::ErrorKind::Config) co_return zv::fail("native.lanSaveDirectoryFailed");
                  co_return err(r.error());
                }
                co_return Status{};
              }),
      command("lan_respond_pair", Runs::Task, {"request", "accept"},
              [](State<LanTransferState> st, std::string request, bool accept) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                if (auto r = svc->respond_pair(request, accept); !r) co_return err(r.error());
                co_return Status{};
              }),
      command("lan_respond_sync", Runs::Task, {"request", "accept", "payload"},
              [](State<LanTransferState> st, std::string request, bool accept,
                 std::string payload) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                if (auto r = svc->respond_sync(request, accept, std::move(payload)); !r) co_return err(r.error());
                co_return Status{};
              }),
      command("lan_get_settings", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Result<ordered_json>> {
                // The config record supplies the starting values, and the service's live values
                // then replace five of the six. Only `max_concurrent` still comes from the record.
                LanSettingsView v = settings_view(st->config());
                ZV_LAN_SERVICE(*st);
                v.alias = svc->alias();
                v.discoverable = svc->discoverable();
                v.accept_incoming = svc->accept_incoming();
                v.auto_accept_trusted = svc->auto_accept_trusted();
                v.default_save_dir = lan_service::security::lossy_utf8(svc->save_directory().string());
                co_return to_json(v);
              }),
      command("lan_update_settings", Runs::Task, {"settings"}, &update_settings),
      command("lan_get_history", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Result<ordered_json>> {
                ZV_LAN_SERVICE(*st);
                auto rows = svc->history(200);
                if (!rows) co_return err(rows.error());
                ojson a = ojson::array();
                for (const auto& r : rows.value()) a.push_back(lan_service::to_json(r));
                co_return a;
              }),
      command("lan_get_conversation", Runs::Task, {"fingerprint"},
              [](State<LanTransferState> st, std::string fp) -> asio::awaitable<Result<ordered_json>> {
                ZV_LAN_SERVICE(*st);
                ojson a = ojson::array();
                for (const auto& r : svc->conversation(fp)) a.push_back(lan_service::to_json(r));
                co_return a;
              }),
      command("lan_clear_history", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                if (auto r = svc->clear_history(); !r) co_return err(r.error());
                co_return Status{};
              }),
      command("lan_list_trusted", Runs::Task, {},
              [](State<LanTransferState> st) -> asio::awaitable<Result<ordered_json>> {
                ZV_LAN_SERVICE(*st);
                ojson a = ojson::array();
                for (const auto& r : svc->trusted_devices()) a.push_back(lan_service::to_json(r));
                co_return a;
              }),
      command("lan_unpair", Runs::Task, {"fingerprint"},
              [](State<LanTransferState> st, std::string fp) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                if (auto r = svc->unpair(fp); !r) co_return err(r.error());
                co_return Status{};
              }),
      command("lan_pick_files", Runs::Task, {},
              [](State<LanDesktop> desktop) -> asio::awaitable<Result<std::vector<std::string>>> {
                // Built on this command's executor, so the command resumes there whichever thread
                // the shell answers on.
                ReplySlot<std::vector<std::string>> slot(co_await asio::this_coro::executor);
                // The callback is a temporary: if the desktop drops it without keeping a copy, its
                // "lost" mark ends the wait below at once instead of leaving the command hanging.
                desktop->pick_files(slot.callback());
                auto answer = co_await slot.wait();
                // Three outcomes: a lost answer is an error, a cancelled dialog gives an empty
                // list, and otherwise the choices are converted one by one.
                if (!answer) co_return zv::fail("native.lanError");
                std::vector<std::string> out;
                if (!*answer) co_return out;
                for (auto& choice : **answer) {
                  if (!choice.empty() && choice.front() == '/') {
                    out.push_back(std::move(choice));
                  } else if (auto p = file_url_path(choice)) {
                    out.push_back(std::move(*p));
                  }
                }
                co_return out;
              }),
      command("lan_clipboard_files", Runs::TaskPool, {}, [] { return clipboard_files(); }),
      command("lan_pick_save_directory", Runs::TaskPool, {},
              [](State<LanTransferState> st, State<LanDesktop> desktop) -> asio::awaitable<Result<ordered_json>> {
                ZV_LAN_SERVICE(*st);
                ReplySlot<std::string> slot(co_await asio::this_coro::executor);
                desktop->pick_folder(svc->save_directory().string(), slot.callback());
                auto answer = co_await slot.wait();
                if (!answer) co_return zv::fail("native.lanSaveDirectoryFailed");
                // Cancelling is not a failure: the page gets null and the directory stays as it
                // was.
                if (!*answer) co_return ordered_json(nullptr);
                std::string chosen = **answer;
                if (chosen.empty() || chosen.front() != '/') {
                  auto p = file_url_path(chosen);
                  // With a single choice there is nothing to fall back on, so a folder without a
                  // local path is an error here, unlike in `lan_pick_files`.
                  if (!p) co_return zv::fail("native.lanSaveDirectoryFailed");
                  chosen = *p;
                }
                auto set = svc->set_save_directory(chosen);
                if (!set) co_return zv::fail("native.lanSaveDirectoryFailed");
                // Recorded only after the service has accepted the directory, and in the form it
                // returned, so a refused choice leaves the config unchanged.
                st->update_config([&](lan_service::LanConfig& c) { c.receive_dir = set.value(); });
                co_return ordered_json(lan_service::security::lossy_utf8(set.value().string()));
              }),
      command("lan_open_path", Runs::TaskPool, {"path"},
              [](State<LanTransferState> st, State<Opener> opener, std::string path) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                // The job takes plain pointers. The handles behind them stay in this coroutine's
                // frame, which remains suspended until the job has finished.
                Opener* op = &*opener;
                auto job = [store = svc->store(), op, path]() -> Status {
                  auto rec = received_file_in_place(*store, path);
                  if (!rec) return std::move(rec).take_error();
                  std::error_code ec;
                  // Resolves links in the parent folders as well. The opener gets this resolved
                  // path, the one just tested as a regular file, rather than the text from the
                  // page.
                  auto canonical = fs::canonical(path, ec);
                  if (ec || !regular_file(canonical)) return zv::fail("native.lanFileUnavailable");
                  return op->open_detached(canonical.string());
                };
                co_return co_await on_pool(std::move(job));
              }),
      command("lan_reveal_path", Runs::TaskPool, {"path"},
              [](State<LanTransferState> st, State<Opener> opener, State<LanDesktop> desktop,
                 std::string path) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                Opener* op = &*opener;
                LanDesktop* dt = &*desktop;
                auto job = [store = svc->store(), op, dt, path]() -> Status {
                  // Uses the check that does not need the file to exist, because a received file
                  // that was since moved or deleted should still lead to its folder.
                  auto rec = recorded_file_path(*store, path);
                  if (!rec) return std::move(rec).take_error();
                  std::error_code ec;
                  auto canonical = fs::canonical(path, ec);
                  if (!ec && regular_file(canonical)) return dt->reveal(canonical.string());
                  // Fallback when the file is gone: for a deleted "/home/u/Downloads/a.txt" the
                  // folder "/home/u/Downloads" is opened with nothing selected. It fails only if
                  // that folder cannot be resolved, is no directory, or cannot be opened.
                  fs::path parent = fs::path(path).parent_path();
                  if (parent.empty()) return zv::fail("native.lanFileUnavailable");
                  auto folder = fs::canonical(parent, ec);
                  if (ec || !fs::is_directory(folder, ec)) return zv::fail("native.lanFileUnavailable");
                  return op->open_detached(folder.string());
                };
                co_return co_await on_pool(std::move(job));
              }),
      command("lan_copy_file_to_clipboard", Runs::TaskPool, {"path"},
              [](State<LanTransferState> st, std::string path) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                auto job = [store = svc->store(), path]() -> Status {
                  // Checked inside the job, right before the copy, so the time spent waiting for a
                  // pool thread does not fall between the check and its use.
                  auto rec = received_file_in_place(*store, path);
                  if (!rec) return std::move(rec).take_error();
                  return copy_file_clipboard(path);
                };
                co_return co_await on_pool(std::move(job));
              }),
      command("lan_delete_file", Runs::Task, {"id", "path"},
              [](State<LanTransferState> st, std::string id, std::optional<std::string> path) -> asio::awaitable<Status> {
                ZV_LAN_SERVICE(*st);
                // Without a path only the history entry goes. With one, the file is removed first:
                // the path check depends on the history, so dropping the entry first could make a
                // retry after a failed removal be refused.
                if (path) {
                  auto rec = recorded_file_path(*svc->store(), *path);
                  if (!rec) co_return std::move(rec).take_error();
                  struct stat sb {};
                  // A file that is already gone fails `stat`, which skips the removal and still
                  // lets the history entry be deleted. If the removal itself fails, the command
                  // ends with the system's error text and the entry stays.
                  if (::stat(path->c_str(), &sb) == 0 && ::unlink(path->c_str()) != 0)
                    co_return zv::fail(zv::os_error_text(errno));
                }
                if (auto r = svc->remove_history(id); !r) co_return err(r.error());
                co_return Status{};
              }),
  };
}

}  // namespace zv::lan
