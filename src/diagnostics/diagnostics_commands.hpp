// The diagnostics commands: probe sessions, node latency and reachability, speed tests and the quality
// report export. Managed state: probe::Settings, EventSink, quality_report::SaveDialog.
#pragma once

#include "src/ipc/dispatcher.hpp"

namespace diagnostics_commands {

[[nodiscard]] zv::dispatcher::Table table();

}  // namespace diagnostics_commands
