// The tray icon "vesmark" (a StatusNotifier item through libayatana-appindicator, whose menu the desktop
// reads over D-Bus) and its 20-entry menu. The interface pushes its state with sync_tray; menu choices go
// back as "tray://action", apart from showing the window and quitting. The live speed appears as the
// icon's label and as a menu entry above the status line.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "src/desktop/shortcuts.hpp"
#include "src/desktop/tray_model.hpp"
#include "src/diagnostics/tray_speed.hpp"
#include "src/shell/app.hpp"

namespace shell {

// The two built-in tray images: 64 x 64 RGBA, rows top to bottom, 16,384 bytes each.
[[nodiscard]] const std::vector<std::uint8_t>& tray_image(bool connected);

class Tray final : public tray::Controls, public tray::SyncTarget {
 public:
  // Builds the menu and the icon; main thread. `image_dir` receives the two images as PNG files for
  // the StatusNotifier host to load.
  [[nodiscard]] static zv::Result<std::shared_ptr<Tray>> setup(App& app, const std::filesystem::path& image_dir);
  ~Tray() override;

  // Main thread (sync_tray runs at once on the dispatching thread).
  zv::Result<bool> sync(Guarded<Core>& core, const tray::TraySnapshot& snapshot) override;

  // Any thread: the tray speed loop's.
  [[nodiscard]] bool show_speed() const override { return show_speed_.load(); }
  zv::Status render_speed(bool show, std::optional<tray_speed::Speed> rate) override;

  // Menu choices as the toolkit reports them (main thread).
  void choose(const std::string& id);

  // Whether a StatusNotifier host shows the icon now (the watcher on the session bus says one is
  // registered); without one the icon is nowhere to be seen. Main thread; asks the bus each time.
  [[nodiscard]] static bool host_present();

 private:
  explicit Tray(App& app) : app_(app) {}
  GtkWidget* item(const std::string& id, bool check, bool enabled, bool active = false);
  void apply_speed(bool show, const std::string& text, bool was_shown);

  App& app_;
  AppIndicator* indicator_ = nullptr;
  std::filesystem::path image_dir_;
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> mode_items_, route_items_, plain_items_;
  GtkWidget *status_item_ = nullptr, *speed_item_ = nullptr, *node_menu_item_ = nullptr, *node_menu_ = nullptr,
            *profile_item_ = nullptr, *connect_item_ = nullptr, *disconnect_item_ = nullptr,
            *route_title_item_ = nullptr, *more_item_ = nullptr;
  std::vector<std::pair<tray::TrayNode, GtkWidget*>> node_items_;  // main thread only
  std::mutex status_mutex_;
  std::string status_text_;
  std::mutex speed_mutex_;
  std::optional<std::tuple<bool, std::string, std::string>> speed_state_;
  std::atomic<bool> show_speed_{false};
  bool updating_ = false;  // set while the menu is changed from code: its activations are not choices
};

// The show-window shortcut: hides the main window when it is visible and focused, else shows it.
class MainWindowToggle final : public shortcuts::WindowToggle {
 public:
  explicit MainWindowToggle(App& app) : app_(app) {}
  void toggle_main() override;

 private:
  App& app_;
};

}  // namespace shell
