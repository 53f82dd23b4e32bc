// The global-shortcut facility on X11: each hotkey is a passive grab of its key on the root window, made
// four times so that it still fires with Num Lock and/or Caps Lock on. Presses and releases arrive on
// the facility's own thread through its own X connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "src/desktop/shortcuts.hpp"

namespace x11_hotkeys {

// The keysym a key code name stands for (0 for an unknown name).
[[nodiscard]] std::uint32_t keysym_of(const std::string& code);

class Facility final : public shortcuts::Facility {
 public:
  using Handler = std::function<void(std::uint32_t id, bool pressed)>;
  // Connects to `display` (empty: $DISPLAY) and starts the event thread.
  [[nodiscard]] static zv::Result<std::unique_ptr<Facility>> open(const std::string& display, Handler handler);
  ~Facility() override;

  zv::Status register_hotkey(const shortcuts::Hotkey& hotkey) override;
  zv::Status unregister_hotkey(const shortcuts::Hotkey& hotkey) override;
  [[nodiscard]] bool is_registered(const shortcuts::Hotkey& hotkey) const override;

  struct Impl;

 private:
  explicit Facility(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Stands in when no X server can be reached (a Wayland session without Xwayland): every registration
// fails with `reason`, so the settings page shows why the shortcuts are not in force.
class Unavailable final : public shortcuts::Facility {
 public:
  explicit Unavailable(std::string reason) : reason_(std::move(reason)) {}
  zv::Status register_hotkey(const shortcuts::Hotkey&) override { return zv::fail(reason_); }
  zv::Status unregister_hotkey(const shortcuts::Hotkey&) override { return zv::fail(reason_); }
  [[nodiscard]] bool is_registered(const shortcuts::Hotkey&) const override { return false; }

 private:
  std::string reason_;
};

}  // namespace x11_hotkeys
