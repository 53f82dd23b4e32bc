// The connection monitor: a live picture of the connections the running core carries (each with its
// speed), the ones that closed, and the engine's totals, sampled from the controller's GET /connections
// about once a second while a page watches and the main window is visible. The commands that read it,
// close connections through the controller and look up application icons live here too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/diagnostics/tray_speed.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"

namespace zv::dispatcher {
class Runtime;
}

namespace connections {

struct Metadata {
  std::string network, type, host, source_ip, source_port, destination_ip, destination_port, process_path;
};

struct Connection {
  std::string id;
  Metadata metadata;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
  [[nodiscard]] zv::ordered_json to_json() const;
};

// One answer of GET /connections.
struct Frame {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::vector<Connection> connections;
};

// Strict: required members present, numbers unsigned 64-bit integers, texts strings (ports too), no key
// twice in any object, nothing but white space after the value. Unknown members are skipped.
[[nodiscard]] std::optional<Frame> parse_frame(std::string_view text);

inline constexpr std::size_t kHistoryLimit = 500;

struct Snapshot {
  std::uint64_t session = 0;
  bool running = false;
  std::optional<std::string> error;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::vector<Connection> active;
  std::deque<Connection> closed;  // most recently closed first
  [[nodiscard]] zv::ordered_json to_json() const;
};

using Clock = std::chrono::steady_clock;

struct Monitor {
  Snapshot snapshot;
  std::optional<tray_speed::Endpoint> endpoint;
  std::optional<Clock::time_point> last_sample;

  // A different core starts a fresh session; no core moves the active connections into the history.
  void switch_to(const std::optional<tray_speed::Endpoint>& next);
  // Applies one answer: speeds against the previous answer, vanished connections into the history.
  void accept(Frame frame, Clock::time_point now);
  // A failed sample: the list stays, with speeds 0.
  void fail(std::string key);
  // The first connection (active, then closed newest first) that carries this process path.
  [[nodiscard]] bool holds_process(std::string_view path) const;
};

using SharedMonitor = std::shared_ptr<Guarded<Monitor>>;

// Which pages watch: "summary" (the home page's traffic card) and "details" (the connections page).
class Interest {
 public:
  // Error "native.connectionWatchInvalid" for another kind. An older ticket changes nothing.
  zv::Status set(std::string_view kind, bool on, std::uint64_t ticket);
  [[nodiscard]] bool wants() const;

 private:
  struct Entry {
    mutable std::mutex mutex;
    std::uint64_t ticket = 0;
    bool on = false;
  };
  Entry summary_;
  Entry details_;
};

// The PNG icon of a program path, or nothing; the desktop integration's lookup in the client.
using IconLoader = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& program)>;

// Whether the main window is visible; the desktop shell answers it.
using WindowVisible = std::function<bool()>;

// Try-locks Core: the connected core's endpoint, none, or "native.connectionStateBusy".
[[nodiscard]] zv::Result<std::optional<tray_speed::Endpoint>> endpoint(Guarded<Core>& core);

// One GET /connections; the error is a message key.
[[nodiscard]] boost::asio::awaitable<zv::Result<Frame>> sample(tray_speed::Endpoint endpoint);

// Starts the monitor task for the life of `runtime`.
void start(zv::dispatcher::Runtime& runtime, std::shared_ptr<Guarded<Core>> core, SharedMonitor monitor,
           std::shared_ptr<Interest> interest, WindowVisible visible);

// The commands' bodies.
[[nodiscard]] zv::Result<zv::ordered_json> list_connections(Guarded<Monitor>& monitor);
[[nodiscard]] zv::Result<zv::ordered_json> connection_traffic(Guarded<tray_speed::TrafficState>& traffic,
                                                              Guarded<Monitor>& monitor);
[[nodiscard]] boost::asio::awaitable<zv::Result<zv::ordered_json>> close_connections(
    Guarded<Core>& core, Guarded<Monitor>& monitor, std::uint64_t session, std::optional<std::string> id);
// A 36-character UUID text, either case.
[[nodiscard]] bool uuid_text(std::string_view id);
// "/usr/bin/app (deleted)" -> "/usr/bin/app": the kernel's note on a replaced executable.
[[nodiscard]] std::string strip_process_note(std::string path);

}  // namespace connections
