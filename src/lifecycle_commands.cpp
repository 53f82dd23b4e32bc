#include "src/lifecycle_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core_process.hpp"
#include "src/profile.hpp"
#include "src/unix_proxy.hpp"

namespace lifecycle_commands {

using zv::dispatcher::command;
using zv::dispatcher::Invocation;
using zv::dispatcher::Runs;
using zv::dispatcher::State;

namespace {

// Raises the cancel flag before anything waits, so that a connect holding the Core lock gives up at its
// next check instead of making the disconnect wait up to half a minute; the rest runs on the pool.
boost::asio::awaitable<zv::Result<zv::ordered_json>> disconnect(Invocation inv, State<Guarded<Core>> core,
                                                                State<ConnectInterrupt> interrupt,
                                                                State<TunGuard> guard) {
  (*interrupt)->store(true);
  Guarded<Core>* shared = &core.get();
  TunGuard* release = &guard.get();
  // co_spawn needs a default-constructible result, hence the optional.
  auto answer = co_await boost::asio::co_spawn(
      inv.runtime->blocking_pool(),
      [shared, release]() -> boost::asio::awaitable<std::optional<zv::Result<zv::ordered_json>>> {
        co_return core_process::disconnect(*shared, *release);
      },
      boost::asio::use_awaitable);
  co_return std::move(*answer);
}

}  // namespace

zv::dispatcher::Table table() {
  return {
      command("disconnect", Runs::Task, {}, &disconnect),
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
