// Opening files, folders and links with the desktop's default application: `xdg-open` with an argument
// vector, detached (the caller does not wait for the file manager or the browser), and reaped in the
// background so no zombie stays behind.
#pragma once

#include <string>

#include "common/result.hpp"
#include "src/state/state_commands.hpp"

namespace shell {

// Fails only when the opener cannot be started; what the opened application does is not reported.
// The target is always one argument, never seen by a shell.
[[nodiscard]] zv::Status open_detached(const std::string& target);

class XdgOpener final : public Opener {
 public:
  [[nodiscard]] zv::Status open_detached(const std::string& target) override { return shell::open_detached(target); }
};

}  // namespace shell
