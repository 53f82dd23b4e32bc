#include "src/diagnostics/diagnostics_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/diagnostics/availability.hpp"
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
