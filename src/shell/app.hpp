// The desktop web-view shell: GTK windows hosting WebKit web views that load the embedded user interface
// through the custom URI scheme, the IPC transport (see ipc.hpp for the page-side contract), event
// delivery to the pages, and the application's run loop and exit. Everything here that touches GTK or
// WebKit runs on the main thread; the few entry points marked "any thread" post their work there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/shell/paths.hpp"
#include "src/shell/window_state.hpp"

namespace shell {

inline constexpr const char* kScheme = "vesmark";
inline constexpr const char* kOrigin = "vesmark://localhost";

struct Asset {
  std::string body;
  std::string mime;
  std::optional<std::string> csp;  // Content-Security-Policy header for HTML pages
};
// Always answers: unknown paths end at the user interface's page.
using AssetLookup = std::function<Asset(std::string_view path)>;

// Answers one IPC call: a JSON text on success or the error text. Callable once, from any thread; a reply
// dropped without being called answers the page with an error rather than leaving its promise pending.
using ReplyFn = std::function<void(zv::Result<std::string>)>;
using CommandHandler =
    std::function<void(const std::string& cmd, zv::json args, const std::string& label, ReplyFn reply)>;

struct WindowOptions {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = kProductName;
  int width = 980;
  int height = 760;
  int min_width = 900;
  int min_height = 640;
  bool visible = false;
  bool decorations = false;
  bool resizable = true;
};

enum class RunEvent { ExitRequested, Exit };
enum class WindowEvent { CloseRequested, FocusLost };

class App {
 public:
  explicit App(AppPaths paths);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const AppPaths& paths() const { return paths_; }

  // Set before windows are created.
  void set_assets(AssetLookup lookup) { assets_ = std::move(lookup); }
  void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }
  void on_run_event(std::function<void(RunEvent)> fn) { run_event_handlers_.push_back(std::move(fn)); }
  void on_window_event(std::function<void(const std::string& label, WindowEvent)> fn) {
    window_event_handlers_.push_back(std::move(fn));
  }
  // Extra scripts injected into every page at document end (test hooks only).
  void add_user_script(std::string source) { extra_scripts_.push_back(std::move(source)); }
  // Extra script message handlers without reply (test hooks only); the handler gets the message text.
  void add_message_handler(std::string name, std::function<void(const std::string&)> fn) {
    extra_handlers_.emplace_back(std::move(name), std::move(fn));
  }
  // Asked when the user closes a window: true ends the program (as the tray's Quit does) instead of
  // hiding the window, for when nothing else could bring it back.
  void set_close_ends_program(std::function<bool()> ask) { close_ends_program_ = std::move(ask); }
  // Restores and records the position of windows (only the position).
  void set_window_state(std::unique_ptr<WindowStateStore> store) { window_state_ = std::move(store); }

  // Main thread.
  zv::Status create_window(const WindowOptions& options);
  [[nodiscard]] GtkWindow* window(std::string_view label) const;
  [[nodiscard]] WebKitWebView* web_view(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> labels() const;
  // Logical size of a window's content and its scale factor.
  void save_window_state();
  // Runs the event loop until an exit; returns the exit status.
  int run();

  // Any thread.
  void post(std::function<void()> fn);
  // Delivers an event to every listener in every window. Payload is JSON text. Failures are dropped: a
  // page that is not loaded yet learns the state by asking.
  void emit(std::string event, std::string payload_json);
  void show_main();
  // Raises the exit request, then ends the event loop; run() returns `code`.
  void request_exit(int code);

  // For the IPC path and tests: handles a call as if it came from window `label`.
  void dispatch(const std::string& label, const std::string& message_text, ReplyFn reply);

 private:
  struct Window;
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  void deliver(const std::string& event, const std::string& payload);
  void fire_run_event(RunEvent e);

  AppPaths paths_;
  AssetLookup assets_;
  CommandHandler commands_;
  std::vector<std::function<void(RunEvent)>> run_event_handlers_;
  std::vector<std::function<void(const std::string&, WindowEvent)>> window_event_handlers_;
  std::vector<std::string> extra_scripts_;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> extra_handlers_;
  std::unique_ptr<WindowStateStore> window_state_;
  std::function<bool()> close_ends_program_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
};

}  // namespace shell
