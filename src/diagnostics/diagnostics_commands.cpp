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
using zv::dispatcher::Runs;
using zv::dispatcher::State;

boost::asio::awaitable<std::optional<zv::Result<std::uint32_t>>> connect_on_pool(std::string host,
                                                                                 std::uint16_t port) {
  co_return probe::node_connect_millis(host, port);
}

// A bad address is answered at once; resolving and connecting run on the blocking pool.
boost::asio::awaitable<zv::Result<std::uint32_t>> probe_node(Invocation inv, std::string host, std::uint16_t port) {
  if (auto valid = probe::check_node_address(host, port); !valid) co_return std::move(valid).take_error();
  auto answer = co_await boost::asio::co_spawn(inv.runtime->blocking_pool(), connect_on_pool(std::move(host), port),
                                               boost::asio::use_awaitable);
  co_return std::move(*answer);
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> icon_on_pool(connections::IconLoader loader,
                                                                           std::string path) {
  co_return loader(connections::strip_process_note(std::move(path)));
}

// Only a path the monitor has seen on a connection is looked up; the search runs on the blocking pool.
boost::asio::awaitable<zv::Result<zv::ordered_json>> application_icon(Invocation inv,
                                                                      State<Guarded<connections::Monitor>> monitor,
                                                                      State<connections::IconLoader> loader,
                                                                      std::string app) {
  {
    auto lock = monitor->lock();
    if (lock.poisoned()) co_return zv::fail("native.connectionsListFailed");
    if (!lock->holds_process(app)) co_return zv::ordered_json(nullptr);
  }
  auto png = co_await boost::asio::co_spawn(inv.runtime->blocking_pool(), icon_on_pool(*loader, std::move(app)),
                                            boost::asio::use_awaitable);
  if (!png) co_return zv::ordered_json(nullptr);
  co_return zv::ordered_json(*png);
}

template <class T>
zv::Result<zv::ordered_json> as_json(zv::Result<T> outcome) {
  if (!outcome) return std::move(outcome).take_error();
  return outcome->to_json();
}

}  // namespace

zv::dispatcher::Table table() {
  return {
      command("begin_probe", Runs::TaskPool, {"config", "tags"},
              [](std::string config, std::vector<std::string> tags) { return probe::begin(config, tags); }),
      command("end_probe", Runs::TaskPool, {"session"},
              [](std::string session) -> zv::Status {
                probe::end(session);
                return {};
              }),
      command("probe_delay", Runs::TaskPool, {"session", "tag"},
              [](State<probe::Settings> settings, std::string session, std::string tag) {
                return as_json(probe::delay(*settings, session, tag));
              }),
      command("probe_node", Runs::Task, {"host", "port"}, &probe_node),
      command("probe_speed", Runs::TaskPool, {"session", "tag"},
              [](State<EventSink> events, State<probe::Settings> settings, std::string session, std::string tag) {
                return as_json(probe::speed(*events, *settings, session, tag));
              }),
      command("probe_speed_up", Runs::TaskPool, {"session", "tag"},
              [](State<EventSink> events, State<probe::Settings> settings, std::string session, std::string tag) {
                return as_json(probe::speed_up(*events, *settings, session, tag));
              }),
      command("save_quality_report", Runs::Task, {"png"},
              [](Invocation inv, State<quality_report::SaveDialog> dialog, std::vector<std::uint8_t> png) {
                return quality_report::save_quality_report(std::move(inv), *dialog, std::move(png));
              }),
      command("get_exit_info", Runs::TaskPool, {"viaProxy"},
              [](State<Guarded<Core>> core, State<network_info::Settings> settings, std::optional<bool> via_proxy) {
                return network_info::get_exit_info(*core, *settings, via_proxy);
              }),
      command("network_check", Runs::TaskPool, {},
              [](State<Guarded<Core>> core, State<network_info::Settings> settings,
                 State<network_info::ProxyInspector> inspect) {
                return network_info::network_check(*core, *settings, *inspect);
              }),
      command("get_auto_selection", Runs::Task, {},
              [](State<Guarded<Core>> core) { return network_info::get_auto_selection(*core); }),
      command("select_node", Runs::Task, {"tag", "selector"},
              [](State<Guarded<Core>> core, std::string tag, std::optional<std::string> selector) {
                return network_info::select_node(*core, std::move(tag), std::move(selector));
              }),
      command("set_connection_watch", Runs::AtOnce, {"kind", "on", "ticket"},
              [](State<connections::Interest> interest, std::string kind, bool on, std::uint64_t ticket) {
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
                return connections::close_connections(*core, *monitor, session, std::move(id));
              }),
      command("application_icon", Runs::Task, {"app"}, &application_icon),
      command("get_lan_addresses", Runs::TaskPool, {},
              []() -> zv::Result<zv::ordered_json> {
                auto found = lan::discover();
                if (!found) return std::move(found).take_error();
                return lan::to_json(*found);
              }),
      command("unlock_check", Runs::TaskPool, {"nodeId", "services", "refresh"},
              [](State<Guarded<Core>> core, State<unlock::Settings> settings, std::string node_id,
                 std::vector<std::string> services, bool refresh) {
                return as_json(unlock::check(*core, *settings, std::move(node_id), services, refresh));
              }),
      command("probe_unlock", Runs::TaskPool, {"session", "tag", "services"},
              [](State<unlock::Settings> settings, std::string session, std::string tag,
                 std::vector<std::string> services) {
                return as_json(unlock::probe_unlock(*settings, session, tag, services));
              }),
      command("unlock_cancel", Runs::AtOnce, {}, []() -> zv::Status {
        unlock::unlock_cancel();
        return {};
      }),
  };
}

}  // namespace diagnostics_commands
