/*
 * Builds the table that ties command names to the diagnostics functions, with the argument names
 * each command expects. Short handlers are lambdas that unwrap the shared state and pass the call
 * on; those that need a check first or a particular pool are coroutines that pack the work into a
 * job and await it. Objects are turned into JSON on the way out, and errors pass through
 * unchanged.
 */
#include "src/diagnostics/diagnostics_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/diagnostics/availability.hpp"
#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/lan.hpp"
#include "src/diagnostics/network_info.hpp"
#include "src/diagnostics/probe.hpp"
#include "src/diagnostics/probe_delay.hpp"
#include "src/diagnostics/probe_speed.hpp"
#include "src/diagnostics/quality_report.hpp"
#include "src/state/core.hpp"

namespace diagnostics_commands {

namespace {

using zv::dispatcher::command;
using zv::dispatcher::Invocation;
using zv::dispatcher::Pool;
using zv::dispatcher::Runs;
using zv::dispatcher::State;

// A bad address is answered at once; resolving and connecting wait on outside hosts, on the remote pool.
boost::asio::awaitable<zv::Result<std::uint32_t>> probe_node(Invocation inv, std::string host, std::uint16_t port) {
  // Checked before a job is queued, so a malformed host or port does not take up a place on the
  // remote pool.
  if (auto valid = probe::check_node_address(host, port); !valid) co_return std::move(valid).take_error();
  // A named job, not a temporary in the co_await: GCC mishandles temporaries with string members there.
  auto job = [host = std::move(host), port] { return probe::node_connect_millis(host, port); };
  co_return co_await zv::dispatcher::on_pool(*inv.runtime, Pool::Remote, std::move(job));
}

// Only a path the monitor has seen on a connection is looked up; the search runs on the blocking pool.
boost::asio::awaitable<zv::Result<zv::ordered_json>> application_icon(Invocation inv,
                                                                      State<Guarded<connections::Monitor>> monitor,
                                                                      State<connections::IconLoader> loader,
                                                                      std::string app) {
  {
    // The lock lives in its own block and is gone before the wait below; held across it, the
    // lookup would keep the monitor from storing its next sample.
    auto lock = monitor->lock();
    if (lock.poisoned()) co_return zv::fail("native.connectionsListFailed");
    // The path is compared exactly as the monitor recorded it, note included. Stripping
    // "/usr/bin/app (deleted)" before this test would make it miss the recorded connection, so
    // that happens only inside the job. A path not seen gives null, not an error.
    if (!lock->holds_process(app)) co_return zv::ordered_json(nullptr);
  }
  // The loader is copied and the path moved into the job, which therefore depends on nothing in
  // this frame while it runs on another thread.
  auto job = [load = *loader, app = std::move(app)] { return load(connections::strip_process_note(app)); };
  auto png = co_await zv::dispatcher::on_pool(*inv.runtime, Pool::Blocking, std::move(job));
  if (!png) co_return zv::ordered_json(nullptr);
  // The picture goes out as a JSON array of byte values; a program without an icon gives null,
  // just like an unseen path.
  co_return zv::ordered_json(*png);
}

// Bridges functions that return their own result type: a success is converted through the type's
// to_json, an error keeps its key. T must have a to_json member that yields the ordered JSON type.
template <class T>
zv::Result<zv::ordered_json> as_json(zv::Result<T> outcome) {
  if (!outcome) return std::move(outcome).take_error();
  return outcome->to_json();
}

// The tasks below wait for outside hosts on the remote pool; the run time's threads never block.
boost::asio::awaitable<zv::Result<zv::ordered_json>> get_exit_info(Invocation inv, State<Guarded<Core>> core,
                                                                   State<network_info::Settings> settings,
                                                                   std::optional<bool> via_proxy) {
  // Captures addresses, not copies, so the job works on the live Core and settings. Both must
  // outlast the job; this coroutine holds its State parameters until the awaited job has finished.
  // An absent via_proxy is handed on as absent.
  auto job = [shared = &core.get(), given = &settings.get(), via_proxy] {
    return network_info::get_exit_info(*shared, *given, via_proxy);
  };
  co_return co_await zv::dispatcher::on_pool(*inv.runtime, Pool::Remote, std::move(job));
}

boost::asio::awaitable<zv::Result<zv::ordered_json>> unlock_check(Invocation inv, State<Guarded<Core>> core,
                                                                  State<unlock::Settings> settings, std::string node_id,
                                                                  std::vector<std::string> services, bool refresh) {
  // The lambda is mutable because it moves node_id out of its own capture. That makes it good for
  // a single run: a second one would find the id moved away.
  auto job = [shared = &core.get(), given = &settings.get(), node_id = std::move(node_id),
              services = std::move(services), refresh]() mutable {
    return as_json(unlock::check(*shared, *given, std::move(node_id), services, refresh));
  };
  co_return co_await zv::dispatcher::on_pool(*inv.runtime, Pool::Remote, std::move(job));
}

boost::asio::awaitable<zv::Result<zv::ordered_json>> probe_unlock(Invocation inv, State<unlock::Settings> settings,
                                                                  std::string session, std::string tag,
                                                                  std::vector<std::string> services) {
  // Unlike the job above, this one passes its captures without moving them, so it needs no
  // mutable. It takes no Core, only the probe session and tag named by the caller.
  auto job = [given = &settings.get(), session = std::move(session), tag = std::move(tag),
              services = std::move(services)] { return as_json(unlock::probe_unlock(*given, session, tag, services)); };
  co_return co_await zv::dispatcher::on_pool(*inv.runtime, Pool::Remote, std::move(job));
}

}  // namespace

// The names in braces stand in the same order as the handler's plain parameters, after any
// Invocation and State ones: {"text", "fileName"} feeds text and file_name. Adding, removing or
// swapping a parameter means changing both places.
zv::dispatcher::Table table() {
  return {
      command("begin_probe", Runs::TaskPool, {"config", "tags"},
              [](std::string config, std::vector<std::string> tags) { return probe::begin(config, tags); }),
      command("end_probe", Runs::TaskPool, {"session"},
              [](std::string session) -> zv::Status {
                // Answers success for any session text once the call returns, so the caller cannot
                // learn here whether the session existed.
                probe::end(session);
                return {};
              }),
      // The node tests wait on the node and the outside test hosts for seconds each: on the remote
      // pool, where all 64 latency slots fit and no other command waits behind them.
      command(
          "probe_delay", Runs::TaskPool, {"session", "tag"},
          [](State<probe::Settings> settings, std::string session, std::string tag) {
            return as_json(probe::delay(*settings, session, tag));
          },
          Pool::Remote),
      command("probe_node", Runs::TaskPool, {"host", "port"}, &probe_node),
      command(
          "probe_speed", Runs::TaskPool, {"session", "tag"},
          [](State<EventSink> events, State<probe::Settings> settings, std::string session, std::string tag) {
            // Takes the event sink besides the settings, so the test can send events while it
            // runs; the returned value is only the final result.
            return as_json(probe::speed(*events, *settings, session, tag));
          },
          Pool::Remote),
      command(
          "probe_speed_up", Runs::TaskPool, {"session", "tag"},
          [](State<EventSink> events, State<probe::Settings> settings, std::string session, std::string tag) {
            return as_json(probe::speed_up(*events, *settings, session, tag));
          },
          Pool::Remote),
      command("save_quality_report", Runs::TaskPool, {"png"},
              [](Invocation inv, State<quality_report::SaveDialog> dialog, std::vector<std::uint8_t> png) {
                // The dialog comes in as shared state, which leaves this table independent of the
                // desktop's way of asking for a file name. The picture's bytes are moved along,
                // not copied.
                return quality_report::save_quality_report(std::move(inv), *dialog, std::move(png));
              }),
      command("save_logs", Runs::TaskPool, {"text", "fileName"},
              [](Invocation inv, State<quality_report::SaveDialog> dialog, std::string text, std::string file_name) {
                return quality_report::save_logs(std::move(inv), *dialog, std::move(text), std::move(file_name));
              }),
      command("get_exit_info", Runs::Task, {"viaProxy"}, &get_exit_info),
      command("network_check", Runs::TaskPool, {},
              [](State<Guarded<Core>> core, State<network_info::Settings> settings,
                 State<network_info::ProxyInspector> inspect) {
                return network_info::network_check(*core, *settings, *inspect);
              }),
      command("get_auto_selection", Runs::Task, {},
              [](State<Guarded<Core>> core) { return network_info::get_auto_selection(*core); }),
      command("select_node", Runs::Task, {"tag", "selector"},
              [](State<Guarded<Core>> core, std::string tag, std::optional<std::string> selector) {
                // A missing selector is passed on as an empty optional, so the choice of a default
                // is left to select_node.
                return network_info::select_node(*core, std::move(tag), std::move(selector));
              }),
      command("set_connection_watch", Runs::AtOnce, {"kind", "on", "ticket"},
              [](State<connections::Interest> interest, std::string kind, bool on, std::uint64_t ticket) {
                // The caller supplies the ticket and should raise it with each change, since a
                // lower one than the last applied is ignored without an error.
                return interest->set(kind, on, ticket);
              }),
      command("list_connections", Runs::TaskPool, {},
              [](State<Guarded<connections::Monitor>> monitor) { return connections::list_connections(*monitor); }),
      command("connection_traffic", Runs::TaskPool, {},
              [](State<Guarded<tray_speed::TrafficState>> traffic, State<Guarded<connections::Monitor>> monitor) {
                return connections::connection_traffic(*traffic, *monitor);
              }),
      command("close_connections", Runs::Task, {"session", "id"},
              [](State<Guarded<Core>> core, State<Guarded<connections::Monitor>> monitor, std::uint64_t session,
                 std::optional<std::string> id) {
                // Leaving out the id closes all connections of the session; the session number has
                // to come from a list the caller received earlier.
                return connections::close_connections(*core, *monitor, session, std::move(id));
              }),
      command("application_icon", Runs::TaskPool, {"app"}, &application_icon),
      command("get_lan_addresses", Runs::TaskPool, {},
              []() -> zv::Result<zv::ordered_json> {
                auto found = lan::discover();
                // Only a failed search is an error here; whatever was found, even an empty result,
                // goes to to_json.
                if (!found) return std::move(found).take_error();
                return lan::to_json(*found);
              }),
      command("unlock_check", Runs::Task, {"nodeId", "services", "refresh"}, &unlock_check),
      command("probe_unlock", Runs::Task, {"session", "tag", "services"}, &probe_unlock),
      command("unlock_cancel", Runs::AtOnce, {}, []() -> zv::Status {
        // Takes no arguments, so it cannot single out one check, and it answers success whether or
        // not one was running.
        unlock::unlock_cancel();
        return {};
      }),
  };
}

}  // namespace diagnostics_commands
