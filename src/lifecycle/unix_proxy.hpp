// The desktop's system proxy on GNOME and Unity, whose settings live in the org.gnome.system.proxy
// schemas and are reached only through the `gsettings` tool. Connecting points the desktop at the core's
// local listener; the values it replaced are kept in proxy-backup.json, written once, so that a later
// disconnect, or the next start after a crash, can put the user's own settings back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

struct Core;

// The desktop settings this program replaced: one `gsettings set` command per key, carrying the value
// the key had before, and the port this program wrote.
struct Backup {
  std::uint16_t owned_port = 2080;
  std::vector<std::vector<std::string>> restore;

  bool operator==(const Backup&) const = default;
};

namespace unix_proxy {

// One run of a desktop tool: the program, then its arguments.
using Command = std::vector<std::string>;

// A settings service that hangs must not freeze the client while it holds the Core lock or exits.
inline constexpr std::chrono::seconds kToolTimeLimit{5};

// The file name of the backup in the application configuration directory.
inline constexpr std::string_view kBackupFile = "proxy-backup.json";

struct Plan {
  Backup backup;
  std::vector<Command> apply;  // the seven commands that point the desktop at 127.0.0.1:port
};

[[nodiscard]] Command command(std::initializer_list<std::string_view> words);

// Runs a desktop tool (found through PATH) with LC_ALL=C and the rest of the environment inherited,
// both outputs captured, within kToolTimeLimit. Shared with the conflict check.
[[nodiscard]] zv::Result<zv::CommandOutput> run_tool(const Command& argv);

// The trimmed standard output, or the error: the system's text when the tool cannot start, its trimmed
// standard error on a failure status, the output itself when it reports "Error:" or "requires admin",
// or a time-out text.
[[nodiscard]] zv::Result<std::string> run(const Command& argv);

// XDG_CURRENT_DESKTOP names GNOME or Unity (in any case, also inside a list such as "ubuntu:GNOME"),
// else "native.desktopNeedsManualProxy".
[[nodiscard]] zv::Status desktop_check();

// Reads the seven current values and builds the plan; changes nothing.
[[nodiscard]] zv::Result<Plan> prepare(std::uint16_t port);

// Saves the backup unless a backup file exists, then applies and verifies, with a second attempt.
[[nodiscard]] zv::Result<Backup> commit_enable(const std::filesystem::path& backup_path, const Backup& backup,
                                               const std::vector<Command>& apply);

// Whether every command carries this program's value for its key.
[[nodiscard]] bool installed_values_match(const std::vector<Command>& commands, std::uint16_t port);

// Whether the desktop points at 127.0.0.1:port in manual mode now.
[[nodiscard]] zv::Result<bool> matches_current(std::uint16_t port);

// {"owned_port":N,"restore":[[...],...]}, compact.
[[nodiscard]] std::string encode_backup(const Backup& backup);
// The object form (owned_port optional, default 2080; restore required; other members ignored; a member
// given twice or trailing text refused) or a two-element array in member order. Error: a reason text.
[[nodiscard]] zv::Result<Backup> decode_backup(std::string_view bytes);

// Whether a saved command may be run on restore: `gsettings set` on the host or port of the http,
// https or socks schema (a port of 0..65535, optionally with a leading "+"), or on the mode with
// 'manual', 'none' or 'auto'.
[[nodiscard]] bool restore_entry_allowed(const Command& entry);

}  // namespace unix_proxy

// Puts back what proxy-backup.json saved and removes the file; the caller holds the Core lock.
[[nodiscard]] zv::Status restore_saved_proxy(Core& core);

// "native.systemProxyEnabled" or "native.systemProxyDisabled" from the desktop's current mode.
[[nodiscard]] zv::Result<std::string> diagnose_system_proxy();
