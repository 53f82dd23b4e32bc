#include "src/lifecycle/lifecycle_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include "common/await_on.hpp"
#include "src/lifecycle/connection.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/dns_repair.hpp"
#include "src/lifecycle/port_reclaim.hpp"
#include "src/subscriptions/profile.hpp"
#include "src/lifecycle/unix_proxy.hpp"
#include "src/lifecycle/watchdog.hpp"

namespace lifecycle_commands {

using zv::dispatcher::command;
using zv::dispatcher::Invocation;
using zv::dispatcher::Runs;
using zv::dispatcher::State;

namespace {

// The pool's part of `disconnect`. Spawning needs a default-constructible result, hence the optional.
boost::asio::awaitable<std::optional<zv::Result<zv::ordered_json>>> disconnect_on_pool(Guarded<Core>* shared,
                                                                                       TunGuard* release) {
  co_return core_process::disconnect(*shared, *release);
}

// Raises the cancel flag before anything waits, so that a connect holding the Core lock gives up at its
// next check instead of making the disconnect wait up to half a minute; the rest runs on the pool.
boost::asio::awaitable<zv::Result<zv::ordered_json>> disconnect(Invocation inv, State<Guarded<Core>> core,
                                                                State<ConnectInterrupt> interrupt,
                                                                State<TunGuard> guard) {
  (*interrupt)->store(true);
  auto answer = co_await zv::await_on(inv.runtime->blocking_pool(), disconnect_on_pool(&core.get(), &guard.get()));
  co_return std::move(*answer);
}

// The connect's outside world: an Environment registered by the client (or a test), else the defaults,
// with the event sink when one is managed.
connection::Environment environment(const Invocation& inv) {
  connection::Environment env;
  if (inv.state) {
    if (const auto* given = inv.state->find<connection::Environment>()) env = *given;
    if (!env.sink) env.sink = inv.state->find<EventSink>();
  }
  return env;
}

// The pool's part of `connect`. Its arguments live in the coroutine frame: a lambda coroutine that
// captured the environment by move had it destroyed twice (once with the caller's moved-from local).
boost::asio::awaitable<std::optional<zv::Result<zv::ordered_json>>> connect_on_pool(Guarded<Core>* shared,
                                                                                    std::string mode,
                                                                                    connection::Environment env) {
  co_return connection::connect(*shared, mode, env);
}

// A bad mode is answered at once, before anything waits; the connect itself holds the Core lock on the
// blocking pool for as long as it takes.
boost::asio::awaitable<zv::Result<zv::ordered_json>> connect(Invocation inv, State<Guarded<Core>> core,
                                                             std::string mode) {
  if (!connection::valid_mode(mode)) co_return zv::fail("native.connectionModeInvalid");
  auto answer =
      co_await zv::await_on(inv.runtime->blocking_pool(), connect_on_pool(&core.get(), std::move(mode), environment(inv)));
  co_return std::move(*answer);
}

// The pool's part of `set_connection_mode`; its arguments live in the coroutine frame.
boost::asio::awaitable<std::optional<zv::Result<zv::ordered_json>>> set_mode_on_pool(
    Guarded<Core>* shared, std::string mode, std::optional<std::string> config, connection::Environment env) {
  auto set = connection::set_mode(*shared, mode, config, env);
  if (!set) co_return zv::Result<zv::ordered_json>(std::move(set).take_error());
  co_return zv::Result<zv::ordered_json>(zv::ordered_json(nullptr));
}

// Like `connect`: a bad mode is answered before the wait for the Core lock.
boost::asio::awaitable<zv::Result<zv::ordered_json>> set_connection_mode(Invocation inv, State<Guarded<Core>> core,
                                                                         std::string mode,
                                                                         std::optional<std::string> config) {
  if (!connection::valid_mode(mode)) co_return zv::fail("native.connectionModeInvalid");
  auto answer = co_await zv::await_on(inv.runtime->blocking_pool(),
                                      set_mode_on_pool(&core.get(), std::move(mode), std::move(config), environment(inv)));
  co_return std::move(*answer);
}

}  // namespace

zv::dispatcher::Table table() {
  return {
      command("disconnect", Runs::TaskPool, {}, &disconnect),
      command("connect", Runs::TaskPool, {"mode"}, &connect),
      command("set_connection_mode", Runs::TaskPool, {"mode", "config"}, &set_connection_mode),
      command("inspect_proxy_port", Runs::TaskPool, {},
              [](State<Guarded<Core>> core, State<port_reclaim::Reclaimer> reclaimer) {
                return port_reclaim::inspect_proxy_port(*core, *reclaimer);
              }),
      command("release_proxy_port", Runs::TaskPool, {"token"},
              [](State<Guarded<Core>> core, State<port_reclaim::Reclaimer> reclaimer, std::string token) {
                return port_reclaim::release_proxy_port(*core, *reclaimer, token);
              }),
      command("flush_dns_cache", Runs::TaskPool, {}, [] { return dns_repair::flush_dns_cache(); }),
      command("take_crash_recovery", Runs::TaskPool, {},
              [](State<watchdog::Guard> guard, State<Guarded<Core>> core) -> zv::Result<bool> {
                return watchdog::take_crash_recovery(*guard, *core);
              }),
      command("proxy_diagnostics", Runs::TaskPool, {}, [] { return diagnose_system_proxy(); }),
      command("save_profile", Runs::TaskPool, {"config"},
              [](State<Guarded<Core>> core, State<AppDirs> dirs, std::string config) {
                return profile::save_profile(*core, *dirs, config);
              }),
      command("mirror_profile", Runs::TaskPool, {"config"},
              [](State<Guarded<Core>> core, State<AppDirs> dirs, std::string config) {
                return profile::mirror_profile(*core, *dirs, config);
              }),
      command("clear_profile", Runs::TaskPool, {},
              [](State<Guarded<Core>> core, State<TunGuard> guard) { return profile::clear_profile(*core, *guard); }),
  };
}

}  // namespace lifecycle_commands
