// The commands through which the interface reads the connection state and the log ring, and finds (and
// opens) the directory where the client keeps its state and log files. Plain functions: the IPC
// dispatcher decodes arguments, picks the thread and turns the result into the reply.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"

// The desktop's default-application opener. Starts it detached: it neither waits for the program nor
// learns what it does; an error only when the opener cannot be started.
class Opener {
 public:
  virtual ~Opener() = default;
  [[nodiscard]] virtual zv::Status open_detached(const std::string& target) = 0;
};

namespace state_commands {

inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// These answer ordered JSON: a Snapshot's members go out in their declared order.

// The Snapshot. Waits for the Core lock (a connect in progress holds it to its end).
[[nodiscard]] zv::Result<zv::ordered_json> connection_state(Guarded<Core>& core);
// The log ring's lines, oldest first.
[[nodiscard]] zv::Result<zv::ordered_json> read_logs(Guarded<Core>& core);
// The configuration directory as text; neither created nor checked.
[[nodiscard]] zv::Result<zv::ordered_json> log_directory(const AppDirs& dirs);
// Creates the configuration directory when missing and hands it to the opener; null.
[[nodiscard]] zv::Result<zv::ordered_json> open_log_directory(const AppDirs& dirs, Opener& opener);

}  // namespace state_commands
