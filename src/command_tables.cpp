/*
 * Builds the table of client-state commands and puts it, with the lifecycle commands' table, on a
 * dispatcher. A call from a page passes the authority check first and only then reaches the
 * dispatcher, so a refused call never runs a handler. Handlers here are thin: they unwrap the
 * shared state and hand over to the command modules.
 */
#include "src/command_tables.hpp"

#include "src/lifecycle_commands.hpp"
#include "src/network_commands.hpp"
#include "src/settings_store.hpp"
#include "src/state_commands.hpp"

namespace zv::dispatcher {

// The settings record arrives decoded by its own strict reader, so an unlisted key, a missing required
// key or a port out of range is refused before the handler runs.
template <>
struct ArgCodec<NetworkSettings> {
  static Result<NetworkSettings> decode(const json& value) { return network_settings::decode(value); }
};

}  // namespace zv::dispatcher

namespace zv::command_tables {

using dispatcher::command;
using dispatcher::Runs;
using dispatcher::State;

dispatcher::Table client_state() {
  // In each row the names in braces match, in order, the handler parameters that are not State; a
  // new argument needs both.
  return {
      command("connection_state", Runs::TaskPool, {},
              [](State<Guarded<Core>> core) { return state_commands::connection_state(*core); }),
      command("read_logs", Runs::TaskPool, {},
              [](State<Guarded<Core>> core) { return state_commands::read_logs(*core); }),
      command("log_directory", Runs::AtOnce, {},
              [](State<AppDirs> dirs) { return state_commands::log_directory(*dirs); }),
      command("open_log_directory", Runs::TaskPool, {},
              [](State<AppDirs> dirs, State<Opener> opener) {
                return state_commands::open_log_directory(*dirs, *opener);
              }),
      command("get_client_setting", Runs::TaskPool, {"key"},
              [](State<SettingsStore> store, std::string key) {
                return settings_commands::get_client_setting(*store, key);
              }),
      command("set_client_setting", Runs::TaskPool, {"key", "value"},
              [](State<SettingsStore> store, std::string key, json value) {
                // The value stays raw JSON up to this call, so a setting is not tied to one type
                // here.
                return settings_commands::set_client_setting(*store, key, value);
              }),
      command("load_network_settings", Runs::AtOnce, {},
              [](State<Guarded<Core>> core) { return network_commands::load_network_settings(*core); }),
      command("save_network_settings", Runs::TaskPool, {"settings"},
              [](State<Guarded<Core>> core, State<AppDirs> dirs, State<TunGuard> guard, NetworkSettings settings) {
                return network_commands::save_network_settings(*core, *dirs, *guard, settings);
              }),
  };
}

Status install_commands(dispatcher::Dispatcher& dispatcher) {
  // Stops at the first table that is refused; commands added before it are not taken out again.
  for (auto* table : {&client_state, &lifecycle_commands::table}) {
    if (auto added = dispatcher.add(table()); !added) return added;
  }
  return {};
}

void answer_page_call(dispatcher::Dispatcher& dispatcher, const capabilities::Authority& authority,
                      const capabilities::Caller& caller, dispatcher::Request request) {
  if (auto allowed = authority.check(request.name, caller); !allowed) {
    request.reply(std::move(allowed).take_error());
    return;
  }
  // Copied before the move below, because the request is gone by the time a false result has to be
  // answered.
  auto reply = request.reply;
  auto name = request.name;
  // False means no such command, answered here; after true this function sends nothing more.
  if (!dispatcher.dispatch(std::move(request))) reply(fail(dispatcher::unknown_command_text(name)));
}

}  // namespace zv::command_tables
