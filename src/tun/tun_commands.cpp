/*
 * Builds the dispatcher's command table for the TUN service. Each handler gets the configuration
 * directory, derives the key file's path from it, calls tun_service and returns the status as
 * JSON; without a directory it stops before the service is involved. Install and uninstall also
 * take the guarded core, since they check for a session in use.
 */
#include "src/tun/tun_commands.hpp"

#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"
#include "src/tun/tun_service.hpp"

namespace tun_commands {

using zv::dispatcher::command;
using zv::dispatcher::Runs;
using zv::dispatcher::State;

namespace {

// An error passes through unchanged, so its code reaches the caller.
zv::Result<zv::ordered_json> answer(zv::Result<tun_service::ServiceStatus> status) {
  if (!status) return std::move(status).take_error();
  return status->to_json();
}

}  // namespace

zv::dispatcher::Table table() {
  return {
      command("install_tun_service", Runs::TaskPool, {},
              [](State<Guarded<Core>> core, State<AppDirs> dirs) -> zv::Result<zv::ordered_json> {
                auto config = dirs->config_dir();
                if (!config) return std::move(config).take_error();
                return answer(tun_service::install(*core, tun_service::path(*config)));
              }),
      command("uninstall_tun_service", Runs::TaskPool, {},
              [](State<Guarded<Core>> core, State<AppDirs> dirs) -> zv::Result<zv::ordered_json> {
                auto config = dirs->config_dir();
                if (!config) return std::move(config).take_error();
                return answer(tun_service::uninstall(*core, tun_service::path(*config)));
              }),
      command("tun_service_status", Runs::TaskPool, {},
              [](State<AppDirs> dirs) -> zv::Result<zv::ordered_json> {
                auto config = dirs->config_dir();
                if (!config) return std::move(config).take_error();
                // Needs no answer(): a service that cannot be reached is a status with ready false
                // and the reason in message.
                return tun_service::status(tun_service::path(*config)).to_json();
              }),
  };
}

}  // namespace tun_commands
