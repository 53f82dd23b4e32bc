/*
 * Turns permission names into command keys and decides whether a window may call a command.
 * Authority::resolve sends each permission of a capability through expand and records, under every
 * key it gets back, one grant per window pattern. Authority::check later looks up the caller's key
 * and compares the caller's window label with those patterns through glob_match. The shipped
 * authority is built from shipped_capabilities on first use and is not changed afterwards, so
 * lookups need no locking.
 */
#include "capabilities.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zv::capabilities {

namespace {

struct DefaultSet {
  std::string_view module;  // "core:<m>" for the shell's modules, the plugin name otherwise
  // Spelled with underscores as in the finished keys, because expand passes these names to key_for
  // without going through snake.
  std::vector<std::string_view> commands;
};

// The default sets of the shell's modules and of the plugins whose default set the client grants.
const std::vector<DefaultSet>& default_sets() {
  // Built once, on the first call. The sets hold views, so their names must be string literals or
  // other storage that lives as long as the program.
  static const std::vector<DefaultSet> sets = {
      {"core:app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", {"close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"core:webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"log", {"log"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
  };
  return sets;
}

// Modules and plugins whose single commands may be allowed; the rest of their manifests is never used.
constexpr std::string_view kModules[] = {
    "core:app",     "core:event", "core:image",  "core:menu",         "core:path",      "core:resources",
    "core:tray",    "core:webview", "core:window", "autostart",       "deep-link",      "dialog",
    "fs",           "global-shortcut", "log",    "notification",      "opener",         "os",
    "process",      "updater",    "window-state"};

// Drops the five characters of "core:", so "core:window" with "close" gives "plugin:window|close",
// while a plugin name such as "dialog" is kept whole.
std::string key_for(std::string_view module, std::string_view command) {
  if (module.starts_with("core:")) module.remove_prefix(5);
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

// Permissions are written with hyphens and command keys with underscores: "set-min-size" becomes
// "set_min_size".
std::string snake(std::string_view kebab) {
  std::string out(kebab);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// The command keys a permission allows, or an error for a permission no manifest defines.
Result<std::vector<std::string>> expand(std::string_view permission) {
  std::vector<std::string> keys;
  // Has to be tested before the split at the colon below, which would yield the module "core";
  // that is not in kModules and would be refused.
  if (permission == "core:default") {
    for (const auto& set : default_sets())
      if (set.module.starts_with("core:"))
        for (auto c : set.commands) keys.push_back(key_for(set.module, c));
    return keys;
  }
  if (permission.starts_with("allow-")) {  // the application's own manifest
    // "allow-flush-dns-cache" becomes "flush_dns_cache", which must be listed in kAppCommands and
    // is stored as a bare key without "plugin:".
    std::string name = snake(permission.substr(6));
    if (std::find(kAppCommands.begin(), kAppCommands.end(), name) == kAppCommands.end())
      return fail("unknown permission " + std::string(permission));
    keys.push_back(name);
    return keys;
  }
  // Splits at the last colon because a module name may contain one itself:
  // "core:window:allow-close" gives "core:window" and "allow-close".
  auto colon = permission.rfind(':');
  if (colon == std::string_view::npos) return fail("unknown permission " + std::string(permission));
  std::string_view module = permission.substr(0, colon);
  std::string_view what = permission.substr(colon + 1);
  if (std::find(std::begin(kModules), std::end(kModules), module) == std::end(kModules))
    return fail("unknown permission " + std::string(permission));
  if (what == "default") {
    for (const auto& set : default_sets())
      if (set.module == module) {
        for (auto c : set.commands) keys.push_back(key_for(module, c));
        return keys;
      }
    // Reached by a module that is in kModules but has no entry in default_sets, as with
    // "dialog:default"; only its single commands can be granted.
    return fail("unknown permission " + std::string(permission));
  }
  // The size test refuses a bare "allow-". The command name itself is not looked up in a list,
  // unlike an application command, so a misspelt one still resolves, to a key of its own.
  if (what.starts_with("allow-") && what.size() > 6) {
    keys.push_back(key_for(module, snake(what.substr(6))));
    return keys;
  }
  return fail("unknown permission " + std::string(permission));
}

}  // namespace

std::string refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// Compares the whole text byte by byte, case included, without recursion: it remembers the last
// star and returns there on a mismatch. With "s*d" and "speed", the star first takes nothing, then
// grows over "p", "e" and "e" until "d" fits.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out matching nothing; mark keeps the text position from which it can be
      // made longer.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and the rest of the pattern is tried again. mark
      // only moves forward, so the loop ends.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up and trailing stars are skipped, so "main*" matches "main" but "main?" does
  // not.
  return p == pattern.size();
}

// All or nothing: the first permission that fails to expand ends the call with the capability's
// identifier in the error, and no partial authority gets out. Grants are made with local set to
// true throughout. A capability without windows adds no keys, since an entry is created only
// inside the window loop.
Result<Authority> Authority::resolve(const std::vector<Capability>& capabilities) {
  Authority authority;
  for (const auto& cap : capabilities) {
    for (const auto& permission : cap.permissions) {
      auto keys = expand(permission);
      if (!keys) return fail("capability " + cap.identifier + ": " + keys.error());
      // Grants accumulate: a command allowed twice for a window holds two equal grants.
      for (const auto& key : *keys)
        for (const auto& window : cap.windows) authority.grants_[key].push_back(Grant{true, window});
    }
  }
  return authority;
}

std::vector<Capability> shipped_capabilities() {
  Capability main{"main-capability", {"main"}, {}};
  // Taken from the list itself, so a name added to kAppCommands is granted to the main window with
  // no further edit here. The underscores become hyphens because expand turns them back.
  for (auto name : kAppCommands) {
    if (name == "detect_other_proxies") continue;
    std::string kebab(name);
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    main.permissions.push_back("allow-" + kebab);
  }
  // "core:default" already covers the event module, so "core:event:default" gives main a second,
  // equal grant for commands such as "plugin:event|listen". This does not alter what check
  // answers.
  for (const char* p :
       {"core:default", "core:event:default", "core:window:allow-center", "core:window:allow-close",
        "core:window:allow-minimize", "core:window:allow-set-focus", "core:window:allow-set-min-size",
        "core:window:allow-set-resizable", "core:window:allow-set-size", "core:window:allow-show",
        "core:window:allow-start-dragging", "core:window:allow-toggle-maximize", "core:window:allow-unmaximize",
        "core:window:allow-unminimize", "autostart:default", "deep-link:default", "dialog:allow-open",
        "log:default", "notification:allow-is-permission-granted", "notification:allow-request-permission",
        "process:allow-exit", "process:allow-restart", "updater:default", "window-state:default"})
    main.permissions.emplace_back(p);

  // The floating speed window reads the traffic and may stay on top and be dragged; nothing else.
  Capability speed{"speed-capability",
                   {"speed"},
                   {"core:default", "core:window:allow-set-always-on-top", "core:window:allow-start-dragging",
                    "allow-connection-traffic"}};
  return {main, speed};
}

// The returned reference stays good until the program's statics are destroyed, so contexts may
// hold it without owning the authority.
const Authority& Authority::shipped() {
  // Built-in constants: a permission that does not resolve is a build fault (the tests catch it), and
  // running with a wrong authority would be worse than not starting.
  static const Authority authority = [] {
    auto resolved = resolve(shipped_capabilities());
    if (!resolved) {
      std::fprintf(stderr, "built-in capabilities do not resolve: %s\n", resolved.error().c_str());
      std::abort();
    }
    return std::move(*resolved);
  }();
  return authority;
}

// One fitting grant is enough. For "connection_traffic" called from "speed", the grant for "main"
// does not match and the one for "speed" admits it; "connect" has a grant for "main" alone and is
// refused. A key without grants gets the same text as a wrong window. The webview label plays no
// part.
Status Authority::check(std::string_view key, const Caller& caller) const {
  if (const auto* list = grants(key))
    for (const auto& grant : *list)
      if (grant.local == caller.local && glob_match(grant.window, caller.window)) return {};
  return fail(refusal_text(key));
}

// Null means that no window holds the key. The pointer leads into the map, so it must not outlive
// the authority. The map's std::less<> lets find take the view without building a string.
const std::vector<Grant>* Authority::grants(std::string_view key) const {
  auto it = grants_.find(key);
  return it == grants_.end() ? nullptr : &it->second;
}

}  // namespace zv::capabilities
