/*
 * Binds the command names that pages call to their handlers and puts the permission check in front
 * of them. Two tables are built here and the others come from their own modules; install_commands
 * puts them all into one dispatcher. That has to happen before the first page call, since
 * answer_page_call reports a name the dispatcher does not take as unknown. Each call passes the
 * authority first and reaches the dispatcher only when admitted.
 */
#include "src/ipc/command_tables.hpp"

#include "src/desktop/app_update.hpp"
#include "src/desktop/external_url.hpp"
#include "src/desktop/shortcuts.hpp"
#include "src/desktop/tray_model.hpp"
#include "src/diagnostics/diagnostics_commands.hpp"
#include "src/lan/lan_transfer.hpp"
#include "src/subscriptions/app_policies.hpp"
#include "src/subscriptions/conversion.hpp"
#include "src/subscriptions/custom_rules.hpp"
#include "src/lifecycle/lifecycle_commands.hpp"
#include "src/state/network_commands.hpp"
#include "src/subscriptions/provider_cache.hpp"
#include "src/state/settings_store.hpp"
#include "src/state/state_commands.hpp"
#include "src/subscriptions/subscription_download.hpp"
#include "src/subscriptions/subscription_list.hpp"
#include "src/tun/tun_commands.hpp"

namespace zv::dispatcher {

// The settings record arrives decoded by its own strict reader, so an unlisted key, a missing required
// key or a port out of range is refused before the handler runs.
template <>
struct ArgCodec<NetworkSettings> {
  // This specialization must stay above client_state, whose save_network_settings handler takes a
  // NetworkSettings: C++ requires it to be declared before the first use that would instantiate
  // the general template.
  static Result<NetworkSettings> decode(const json& value) { return network_settings::decode(value); }
};

}  // namespace zv::dispatcher

namespace zv::command_tables {

using dispatcher::command;
using dispatcher::Runs;
using dispatcher::State;

// The names in braces are the call's arguments, in the order of the handler's parameters that are
// not State. State parameters are the client's own objects and have no name in the list. C++
// cannot see a lambda's parameter names, so order is the only link: when one list changes, the
// other must change with it.
dispatcher::Table client_state() {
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
                // The value stays plain JSON, so this table does not tie a setting to one type.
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

dispatcher::Table subscriptions() {
  using StringMap = std::map<std::string, std::string>;
  // Argument names are in the page's spelling, such as "maxAge" for max_age. In fetch_provider,
  // "format" and "behavior" have the same type, so swapping them in one place would still compile
  // and hand over the wrong values.
  return {
      command("fetch_subscription_details", Runs::TaskPool, {"url"},
              [](std::string url) { return subscription_download::fetch_subscription_details(url); }),
      command("fetch_subscription", Runs::TaskPool, {"url"},
              [](std::string url) { return subscription_download::fetch_subscription(url); }),
      command("fetch_provider", Runs::TaskPool,
              {"url", "headers", "maxAge", "force", "format", "behavior", "sizeLimit"},
              [](State<AppDirs> dirs, std::string url, StringMap headers, std::uint64_t max_age, bool force,
                 std::optional<std::string> format, std::optional<std::string> behavior,
                 std::optional<std::uint64_t> size_limit) {
                // The braces fill the request by position, so their order must follow its fields.
                // The strings and headers are the handler's own copies and are not used again
                // here, which is why they can be moved.
                return provider_cache::fetch_provider(
                    *dirs, {std::move(url), std::move(headers), max_age, force, std::move(format),
                            std::move(behavior), size_limit});
              }),
      command("convert_subscription", Runs::TaskPool, {"raw"},
              [](std::string raw) { return conversion::convert_subscription(raw); }),
      command("validate_subscription", Runs::TaskPool, {"config"},
              [](std::string config) { return subscription_validation::validate_subscription(config); }),
      command("load_subscriptions", Runs::TaskPool, {},
              [](State<AppDirs> dirs) { return subscription_list::load_subscriptions(*dirs); }),
      command("save_subscriptions", Runs::TaskPool, {"data"},
              [](State<AppDirs> dirs, std::string data) { return subscription_list::save_subscriptions(*dirs, data); }),
      command("import_custom_rules", Runs::TaskPool, {"url", "viaProxy"},
              [](State<Guarded<Core>> core, State<AppDirs> dirs, State<FileDialog> dialog,
                 std::optional<std::string> url, bool via_proxy) {
                return custom_rules::import_custom_rules(*core, *dirs, *dialog, url, via_proxy);
              }),
      command("set_application_policy", Runs::TaskPool, {"app", "policy"},
              [](State<Guarded<Core>> core, State<SettingsStore> store, State<TunGuard> guard, std::string app,
                 std::string policy) {
                // A named local that wraps the guard for this one call. It is gone when the
                // handler returns, so it must not be kept beyond set_application_policy.
                app_policies::GuardKeepingStopper stopper(*guard);
                return app_policies::set_application_policy(*core, *store, stopper, app, policy);
              }),
  };
}

// Stops at the first table the dispatcher refuses and returns that error. Tables added before it
// are not taken out again here, so a failure leaves the dispatcher partly filled.
Status install_commands(dispatcher::Dispatcher& dispatcher) {
  // The list holds function pointers of a single type, so a new module joins by offering a
  // function without parameters that returns a dispatcher::Table, and by being named here.
  for (auto* table : {&client_state, &lifecycle_commands::table, &subscriptions, &diagnostics_commands::table,
                      &tun_commands::table, &zv::lan::table, &shortcuts::table, &desktop_links::table, &tray::table,
                      &app_update::table}) {
    if (auto added = dispatcher.add(table()); !added) return added;
  }
  return {};
}

// The entry point for calls from pages. Handing a page's request straight to the dispatcher would
// skip the permission check.
void answer_page_call(dispatcher::Dispatcher& dispatcher, const capabilities::Authority& authority,
                      const capabilities::Caller& caller, dispatcher::Request request) {
  // Checked before the name is known to have a handler, so a caller without a grant gets the
  // refusal text either way. With the shipped authority, "detect_other_proxies" ends here and not
  // as an unknown command.
  if (auto allowed = authority.check(request.name, caller); !allowed) {
    request.reply(std::move(allowed).take_error());
    return;
  }
  // Both are taken before the request is moved away, because they are still needed if the
  // dispatcher does not accept it.
  auto reply = request.reply;
  auto name = request.name;
  // A false result means that no handler took the call, so it is answered here; otherwise this
  // function sends no reply of its own.
  if (!dispatcher.dispatch(std::move(request))) reply(fail(dispatcher::unknown_command_text(name)));
}

}  // namespace zv::command_tables
