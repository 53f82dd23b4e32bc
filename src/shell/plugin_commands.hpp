// The shell operations a page may call besides the dispatcher's commands, keyed
// "plugin:<module>|<command>" like the permission set names them. Arguments (all optional unless noted):
//   window|*          {"label"}: the target window, default the calling one
//   window|set_size, window|set_min_size   {"width","height"} in logical pixels (set_min_size: null clears)
//   window|inner_size, outer_size -> {"width","height"} physical pixels; inner/outer_position -> {"x","y"}
//   log|log           {"level": 1 trace .. 5 error, "message"}
//   dialog|open       {"title","directory","multiple","defaultPath"} -> null | path | [paths]
//   event|emit        {"event","payload"}; event|emit_to adds {"target"}
//   updater|download, install, download_and_install   {"rid"}: the update found by check_app_update;
//                     download keeps the artifact only once its signature verified, install needs that
//   resources|close   {"rid"}
// Everything else takes no arguments. The caller has passed the permission check already.
#pragma once

#include <functional>
#include <string>

#include "common/json.hpp"
#include "src/desktop/app_update.hpp"
#include "src/shell/app.hpp"
#include "src/shell/platform.hpp"
#include "src/shell/window_state.hpp"

namespace shell {

struct PluginContext {
  App& app;
  DeepLinks& deep_links;
  Autostart& autostart;
  WindowStateStore* window_state = nullptr;
  // Ends the program and starts it again.
  std::function<void()> restart;
  const app_update::Settings* update_settings = nullptr;
  app_update::Resources* update_resources = nullptr;
};

// Returns false for a key it does not serve (the reply is then not used).
bool handle_plugin_command(PluginContext& ctx, const std::string& key, const zv::json& args,
                           const std::string& label, ReplyFn& reply);

}  // namespace shell
