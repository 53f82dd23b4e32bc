// The permission authority compiled into the client: which window may make which IPC call.
//
// Capabilities name window-label patterns and permissions; a permission is a module's default set or one
// "allow-<command>" (application commands carry no module prefix). Resolving them once gives, for every
// command key, its grants. The shell asks `check` before any handler runs; the dispatcher itself checks
// nothing. A command key is the bare name for application commands and "plugin:<module>|<command>" for
// the shell's modules and plugins (e.g. "plugin:window|set_size").
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zv::capabilities {

// The application's own permission manifest: "allow-" and "deny-" + the name with "_" as "-" for each.
// `detect_other_proxies` has its permissions but no handler and no grant.
inline constexpr std::array<std::string_view, 91> kAppCommands = {
    "application_icon", "begin_probe", "check_app_update", "clear_profile", "close_connections", "connect",
    "connection_state", "connection_traffic", "convert_subscription", "detect_other_proxies", "disconnect",
    "end_probe", "fetch_provider", "fetch_subscription", "fetch_subscription_details", "flush_dns_cache",
    "get_auto_selection", "get_client_setting", "get_exit_info", "get_lan_addresses", "import_custom_rules",
    "inspect_proxy_port", "install_tun_service", "lan_add_manual_device", "lan_cancel_transfer",
    "lan_clear_history", "lan_clipboard_files", "lan_copy_file_to_clipboard", "lan_delete_file",
    "lan_get_conversation", "lan_get_history", "lan_get_local_device", "lan_get_settings", "lan_list_transfers",
    "lan_list_trusted", "lan_open_path", "lan_pair", "lan_pause_transfer", "lan_pick_files",
    "lan_pick_save_directory", "lan_refresh_devices", "lan_respond_incoming", "lan_respond_pair",
    "lan_respond_sync", "lan_resume_transfer", "lan_reveal_path", "lan_scan_subnet", "lan_send_files",
    "lan_send_text", "lan_start", "lan_stop", "lan_sync_pull", "lan_unpair", "lan_update_settings",
    "list_connections", "load_network_settings", "load_shortcuts", "load_subscriptions", "log_directory",
    "mirror_profile", "network_check", "open_external", "open_log_directory", "probe_delay", "probe_node",
    "probe_speed", "probe_speed_up", "probe_unlock", "proxy_diagnostics", "read_logs", "release_proxy_port",
    "save_logs", "save_network_settings", "save_profile", "save_quality_report", "save_shortcuts", "save_subscriptions",
    "select_node", "send_desktop_notification", "set_application_policy", "set_client_setting",
    "set_connection_mode", "set_connection_watch", "set_shortcut_recording", "sync_tray", "take_crash_recovery",
    "tun_service_status", "uninstall_tun_service", "unlock_cancel", "unlock_check", "validate_subscription"};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // label patterns (globs)
  std::vector<std::string> permissions;  // e.g. "allow-connect", "core:default", "dialog:allow-open"
};

struct Grant {
  bool local = true;   // local application pages only; remote URLs are granted nothing
  std::string window;  // the label pattern it admits
  friend bool operator==(const Grant&, const Grant&) = default;
};

// Who makes a call: the window and webview labels and whether the page is the application's own content.
struct Caller {
  std::string_view window;
  std::string_view webview;
  bool local = true;
};

[[nodiscard]] std::string refusal_text(std::string_view key);  // "Command <key> not allowed by ACL"
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

class Authority {
 public:
  // Resolves the capabilities; fails on a permission that no manifest defines.
  [[nodiscard]] static Result<Authority> resolve(const std::vector<Capability>& capabilities);
  // The authority shipped in the client (windows `main` and `speed`).
  [[nodiscard]] static const Authority& shipped();

  // Admits the call when a grant of `key` admits the caller's window in its context; otherwise the
  // refusal text, and no handler may run.
  [[nodiscard]] Status check(std::string_view key, const Caller& caller) const;

  [[nodiscard]] const std::vector<Grant>* grants(std::string_view key) const;
  [[nodiscard]] std::size_t size() const { return grants_.size(); }
  [[nodiscard]] const std::map<std::string, std::vector<Grant>, std::less<>>& all() const { return grants_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// The two capabilities compiled into the client.
[[nodiscard]] std::vector<Capability> shipped_capabilities();

}  // namespace zv::capabilities
