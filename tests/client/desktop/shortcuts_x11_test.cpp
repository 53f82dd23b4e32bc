// Global shortcuts on a real X server (an Xvfb of the test's own): presses injected through XTest reach
// the press handler, with Num Lock and Caps Lock on as well; a combination that another X client holds
// is refused with its message and the previous bindings keep working; saves, rollbacks and the file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "src/desktop/shortcuts.hpp"
#include "src/desktop/x11_hotkeys.hpp"
#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"
#include "tests/client/ui/xvfb_support.hpp"

// Xlib last: its macros (Status, None, Bool) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shortcuts::Config;

class Events final : public EventSink, public shortcuts::WindowToggle {
 public:
  zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::string(event) + " " + payload.dump());
    cv_.notify_all();
    return {};
  }
  void toggle_main() override {
    std::lock_guard lock(mutex_);
    seen_.push_back("toggle-main");
    cv_.notify_all();
  }
  // Waits (generously) until `count` events have arrived; returns them all.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class Dirs final : public AppDirs {
 public:
  explicit Dirs(fs::path dir) : dir_(std::move(dir)) {}
  zv::Result<fs::path> config_dir() const override { return dir_; }
  fs::path dir_;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
}

class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui_client_test::tool_present("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    auto display = ui_client_test::start_display();
    ASSERT_TRUE(display) << display.error();
    server_ = std::move(display->first);
    display_name_ = display->second;
    presser_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(presser_, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(presser_, &event, &error, &major, &minor));
    dir_ = fs::temp_directory_path() / ("zv-shortcut-x11-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dirs_ = std::make_unique<Dirs>(dir_);
  }
  void TearDown() override {
    facility_.reset();
    if (holder_) XCloseDisplay(holder_);
    if (presser_) XCloseDisplay(presser_);
    fs::remove_all(dir_);
  }

  // The facility and the controls as the client's start-up makes them.
  void start() {
    auto facility = x11_hotkeys::Facility::open(display_name_, [this](std::uint32_t id, bool pressed) {
      if (controls_) controls_->on_press(id, pressed, &events_, &events_);
    });
    ASSERT_TRUE(facility) << facility.error();
    facility_ = std::move(*facility);
    auto controls = shortcuts::setup(*facility_, *dirs_);
    ASSERT_TRUE(controls) << controls.error();
    controls_ = *controls;
  }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(presser_, XKeysymToKeycode(presser_, sym), down, CurrentTime);
  }
  void press(std::initializer_list<KeySym> modifiers, KeySym sym) {
    for (auto m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto m : modifiers) key(m, false);
    XSync(presser_, False);
  }
  // Another X client takes a combination on the root window first.
  void hold_elsewhere(unsigned modifiers, KeySym sym) {
    holder_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(holder_, nullptr);
    XGrabKey(holder_, XKeysymToKeycode(holder_, sym), modifiers, DefaultRootWindow(holder_), True, GrabModeAsync,
             GrabModeAsync);
    XSync(holder_, False);
  }

  zv::Result<shortcuts::Status> save(const Config& config) { return controls_->apply(*facility_, dirs_.get(), config, true); }

  zv::Child server_;
  std::string display_name_;
  Display* presser_ = nullptr;
  Display* holder_ = nullptr;
  fs::path dir_;
  std::unique_ptr<Dirs> dirs_;
  Events events_;
  std::unique_ptr<x11_hotkeys::Facility> facility_;
  std::shared_ptr<shortcuts::Controls> controls_;
};

TEST_F(X11Shortcuts, PressesReachTheirActionsWhateverTheLockKeys) {
  start();
  auto initial = controls_->load();
  ASSERT_TRUE(initial);
  EXPECT_EQ(shortcuts::status_json(*initial).dump(),
            R"({"config":{"enabled":false,"showWindow":"CommandOrControl+Shift+A","toggleConnection":"CommandOrControl+Shift+X","toggleRoute":"CommandOrControl+Shift+M"},"registered":false,"error":null})");

  auto saved = save(Config{true, "CommandOrControl+Shift+A", "CommandOrControl+Shift+X", "Alt+F5"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->registered);
  EXPECT_EQ(file_text(dir_ / "shortcuts.json"),
            R"({"enabled":true,"showWindow":"CommandOrControl+Shift+A","toggleConnection":"CommandOrControl+Shift+X","toggleRoute":"Alt+F5"})");

  press({XK_Control_L, XK_Shift_L}, XK_x);
  press({XK_Alt_L}, XK_F5);
  key(XK_Num_Lock, true), key(XK_Num_Lock, false);  // Num Lock on
  press({XK_Control_L, XK_Shift_L}, XK_a);
  key(XK_Caps_Lock, true), key(XK_Caps_Lock, false);  // and Caps Lock on
  press({XK_Control_L, XK_Shift_L}, XK_x);
  press({XK_Control_L}, XK_x);  // not bound: nothing
  XSync(presser_, False);
  EXPECT_EQ(events_.wait_for(4), (std::vector<std::string>{R"(tray://action "toggle-connection")",
                                                          R"(tray://action "toggle-route")", "toggle-main",
                                                          R"(tray://action "toggle-connection")"}));
}

TEST_F(X11Shortcuts, ACombinationHeldByAnotherClientIsRefusedAndTheOldBindingsStay) {
  start();
  ASSERT_TRUE(save(Config{true, "", "Control+Shift+X", ""}));
  const std::string before = file_text(dir_ / "shortcuts.json");
  hold_elsewhere(ControlMask | Mod1Mask, XK_k);

  // The first added hotkey is claimed, the second is taken: both are released again.
  auto refused = save(Config{true, "Control+Alt+J", "", "Control+Alt+K"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"({"key":"native.shortcutUnavailable","values":{"shortcut":"control+alt+KeyK"}})");
  EXPECT_EQ(file_text(dir_ / "shortcuts.json"), before);
  EXPECT_FALSE(facility_->is_registered(*shortcuts::parse_binding("Control+Alt+J")));
  auto status = controls_->load();
  EXPECT_TRUE(status->registered);
  EXPECT_EQ(status->config, (Config{true, "", "Control+Shift+X", ""}));

  press({XK_Control_L, XK_Alt_L}, XK_j);  // released: nothing
  press({XK_Control_L, XK_Shift_L}, XK_x);
  EXPECT_EQ(events_.wait_for(1), (std::vector<std::string>{R"(tray://action "toggle-connection")"}));
}

TEST_F(X11Shortcuts, SavesMoveReleaseAndRollBack) {
  start();
  ASSERT_TRUE(save(Config{true, "Control+Shift+X", "", ""}));
  // The same combination moved to another action stays claimed and now serves that action.
  ASSERT_TRUE(save(Config{true, "", "", "Control+Shift+X"}));
  press({XK_Control_L, XK_Shift_L}, XK_x);
  EXPECT_EQ(events_.wait_for(1), (std::vector<std::string>{R"(tray://action "toggle-route")"}));

  // While the settings page records a combination, presses do nothing; releases never act. (Called
  // directly: an X press is handled on the facility's thread at a time the test cannot pin down.)
  const auto id = shortcuts::parse_binding("Control+Shift+X")->id();
  controls_->set_recording(true);
  controls_->on_press(id, true, &events_, &events_);
  controls_->set_recording(false);
  controls_->on_press(id, false, &events_, &events_);
  controls_->on_press(id, true, &events_, &events_);
  EXPECT_EQ(events_.wait_for(2), (std::vector<std::string>{R"(tray://action "toggle-route")", R"(tray://action "toggle-route")"}));

  // A write failure: the error text of the write, the old binding still held, the file unchanged.
  const std::string before = file_text(dir_ / "shortcuts.json");
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto unwritable = save(Config{true, "Alt+1", "", ""});
  fs::permissions(dir_, fs::perms::owner_all);
  if (::geteuid() != 0) {  // root writes anyway
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().find("ermission denied"), std::string::npos) << unwritable.error();
    EXPECT_EQ(file_text(dir_ / "shortcuts.json"), before);
    EXPECT_TRUE(facility_->is_registered(*shortcuts::parse_binding("Control+Shift+X")));
    EXPECT_FALSE(facility_->is_registered(*shortcuts::parse_binding("Alt+1")));
  }

  // Disabled: every hotkey is given back, so another client can now take the combination.
  auto disabled = save(Config{false, "", "", "Control+Shift+X"});
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->registered);
  EXPECT_FALSE(facility_->is_registered(*shortcuts::parse_binding("Control+Shift+X")));
  auto other = x11_hotkeys::Facility::open(display_name_, nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->register_hotkey(*shortcuts::parse_binding("Control+Shift+X")));
}

TEST_F(X11Shortcuts, StartUpKeepsALoadedConfigurationThatCannotBeRegistered) {
  hold_elsewhere(ControlMask | ShiftMask, XK_m);
  const std::string file =
      R"({"enabled":true,"showWindow":"","toggleConnection":"","toggleRoute":"CommandOrControl+Shift+M"})";
  std::ofstream(dir_ / "shortcuts.json") << file;
  start();
  auto status = controls_->load();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->registered);
  EXPECT_EQ(status->error, R"({"key":"native.shortcutUnavailable","values":{"shortcut":"shift+control+KeyM"}})");
  EXPECT_EQ(status->config.toggle_route, "CommandOrControl+Shift+M");
  EXPECT_EQ(file_text(dir_ / "shortcuts.json"), file);
}

}  // namespace
