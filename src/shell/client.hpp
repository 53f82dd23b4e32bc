// vesmark-client's assembly: the start-up order of the desktop client (`run`), the start-up hook
// (`setup_app`), the single-instance callback and `show_main`.
#pragma once

#include <string>
#include <vector>

namespace client {

// Fatal start-up failures end the process with this status, after one line on standard error.
inline constexpr int kFatalStatus = 101;
inline constexpr const char* kStartFailed = "desktop client failed to start";

// Builds and runs the desktop client; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace client
