// The command tables of the client's subsystems and the one place that installs them. A subsystem adds
// its commands by writing a table function next to its handlers and listing it in install_commands;
// its managed state must be registered before the first command arrives.
#pragma once

#include "common/result.hpp"
#include "src/ipc/capabilities.hpp"
#include "src/ipc/dispatcher.hpp"

namespace zv::command_tables {

// Connection state, log directory, client settings and network settings. Managed state:
// Guarded<Core>, AppDirs, Opener, SettingsStore, TunGuard.
[[nodiscard]] dispatcher::Table client_state();

// Subscriptions, providers, sidecar runs, the subscription list, custom rule sets and application
// policies. Managed state: Guarded<Core>, AppDirs, SettingsStore, FileDialog, TunGuard.
[[nodiscard]] dispatcher::Table subscriptions();

// Every table the client serves (the lifecycle commands: see lifecycle_commands.hpp; the diagnostics
// commands: see diagnostics_commands.hpp).
[[nodiscard]] Status install_commands(dispatcher::Dispatcher& dispatcher);

// The shell's path for one call from a page: the permission check first, then the dispatcher. A refused
// call ("Command <key> not allowed by ACL") and a granted name that no table serves ("command <name> not
// found") are answered here, so every call gets exactly one reply.
void answer_page_call(dispatcher::Dispatcher& dispatcher, const capabilities::Authority& authority,
                      const capabilities::Caller& caller, dispatcher::Request request);

}  // namespace zv::command_tables
