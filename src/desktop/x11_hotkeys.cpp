/*
 * Claims key combinations through passive grabs on the X root window and reports their presses and
 * releases from a thread of its own. A key code becomes a keysym, then the keycodes that carry it
 * on the current keyboard, and each keycode is grabbed once per lock-key state. The grab table
 * links both sides: registering and unregistering change it under the mutex, and the event thread
 * looks each key event up in it. open() finishes the connection, the Num Lock lookup and the
 * wake-up descriptor before it starts the thread, and the destructor ends the thread before it
 * closes them.
 */
#include "src/desktop/x11_hotkeys.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace x11_hotkeys {

// Returns 0 for an unknown code, which the callers treat as a key this keyboard lacks. Letters map
// to their lower-case keysyms, as Shift travels separately as a modifier. MediaPlay and
// MediaPlayPause share a keysym, so with equal modifiers only one of them can be registered at a
// time.
std::uint32_t keysym_of(const std::string& code) {
  static const std::map<std::string, std::uint32_t> table = [] {
    std::map<std::string, std::uint32_t> m;
    for (int i = 0; i < 26; ++i) m[std::string("Key") + static_cast<char>('A' + i)] = XK_a + i;
    for (int i = 0; i < 10; ++i) {
      m[std::string("Digit") + static_cast<char>('0' + i)] = XK_0 + i;
      m[std::string("Numpad") + static_cast<char>('0' + i)] = XK_KP_0 + i;
    }
    // Function keysyms are consecutive: i = 5 gives XK_F1 + 4, which is XK_F5.
    for (int i = 1; i <= 24; ++i) m["F" + std::to_string(i)] = XK_F1 + i - 1;
    const std::pair<const char*, std::uint32_t> named[] = {
        {"Backquote", XK_grave}, {"Backslash", XK_backslash}, {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright}, {"Comma", XK_comma}, {"Equal", XK_equal}, {"Minus", XK_minus},
        {"Period", XK_period}, {"Quote", XK_apostrophe}, {"Semicolon", XK_semicolon}, {"Slash", XK_slash},
        {"ArrowUp", XK_Up}, {"ArrowDown", XK_Down}, {"ArrowLeft", XK_Left}, {"ArrowRight", XK_Right},
        {"Backspace", XK_BackSpace}, {"CapsLock", XK_Caps_Lock}, {"Delete", XK_Delete}, {"End", XK_End},
        {"Enter", XK_Return}, {"Home", XK_Home}, {"Insert", XK_Insert}, {"NumLock", XK_Num_Lock},
        {"PageDown", XK_Page_Down}, {"PageUp", XK_Page_Up}, {"PrintScreen", XK_Print},
        {"ScrollLock", XK_Scroll_Lock}, {"Space", XK_space}, {"Tab", XK_Tab}, {"Escape", XK_Escape},
        {"Pause", XK_Pause}, {"NumpadAdd", XK_KP_Add}, {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadDivide", XK_KP_Divide}, {"NumpadEnter", XK_KP_Enter}, {"NumpadEqual", XK_KP_Equal},
        {"NumpadMultiply", XK_KP_Multiply}, {"NumpadSubtract", XK_KP_Subtract},
        {"AudioVolumeUp", XF86XK_AudioRaiseVolume}, {"AudioVolumeDown", XF86XK_AudioLowerVolume},
        {"AudioVolumeMute", XF86XK_AudioMute}, {"MediaPlay", XF86XK_AudioPlay}, {"MediaPause", XF86XK_AudioPause},
        {"MediaPlayPause", XF86XK_AudioPlay}, {"MediaStop", XF86XK_AudioStop}, {"MediaTrackNext", XF86XK_AudioNext},
        {"MediaTrackPrevious", XF86XK_AudioPrev}};
    for (auto [name, sym] : named) m[name] = sym;
    return m;
  }();
  auto it = table.find(code);
  return it == table.end() ? 0 : it->second;
}

namespace {

// Alt is taken as Mod1 and Super as Mod4, the usual X arrangement.
std::uint16_t x_modifiers(std::uint8_t mods) {
  std::uint16_t out = 0;
  if (mods & shortcuts::kShift) out |= XCB_MOD_MASK_SHIFT;
  if (mods & shortcuts::kControl) out |= XCB_MOD_MASK_CONTROL;
  if (mods & shortcuts::kAlt) out |= XCB_MOD_MASK_1;
  if (mods & shortcuts::kSuper) out |= XCB_MOD_MASK_4;
  return out;
}

// The state bits that tell hotkeys apart. Lock keys and pointer buttons are masked out of an
// event: Shift+Control with Caps Lock on arrives as 0x07 and becomes 0x05, the value stored in the
// table.
constexpr std::uint16_t kRelevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

}  // namespace

// The mutex guards `grabs`. The connection, root, Num Lock mask, handler and descriptor are set
// before the thread starts and stay unchanged while it runs, so it reads them without the lock.
struct Facility::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  // Mod2 is kept when the server's modifier map gives no answer.
  std::uint16_t num_lock = XCB_MOD_MASK_2;
  Handler handler;
  int wake = -1;
  std::thread thread;
  mutable std::mutex mutex;
  // (keycode, X modifiers) of each grab to the hotkey's identifier.
  std::map<std::pair<xcb_keycode_t, std::uint16_t>, std::uint32_t> grabs;

  // Asks the server for the keyboard map and returns each keycode that has the keysym in any
  // column; without a reply the list is empty. The map is flat, `per` keysyms to a keycode: with
  // lo = 8 and per = 7, index 212 lies in row 30, so keycode 38.
  std::vector<xcb_keycode_t> keycodes(std::uint32_t keysym) const {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    xcb_keycode_t lo = setup->min_keycode, hi = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(conn, lo, static_cast<std::uint8_t>(hi - lo + 1));
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr);
    std::vector<xcb_keycode_t> out;
    if (!reply) return out;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int per = reply->keysyms_per_keycode;
    int count = xcb_get_keyboard_mapping_keysyms_length(reply);
    for (int i = 0; per > 0 && i < count; ++i) {
      if (syms[i] == keysym) {
        auto code = static_cast<xcb_keycode_t>(lo + i / per);
        // Indexes of one keycode are adjacent, so comparing with the last entry is enough to avoid
        // duplicates.
        if (out.empty() || out.back() != code) out.push_back(code);
      }
    }
    // xcb allocates replies, errors and events with malloc and leaves freeing them to the caller.
    std::free(reply);
    return out;
  }

  // The modifier map has eight rows, one per modifier bit, so the row holding a Num Lock keycode
  // gives the mask: row 4 gives 1 << 4, Mod2. Zero entries are unused slots.
  void find_num_lock() {
    auto codes = keycodes(XK_Num_Lock);
    auto cookie = xcb_get_modifier_mapping(conn);
    xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(conn, cookie, nullptr);
    if (!reply) return;
    const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
    int per = reply->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod)
      for (int j = 0; j < per; ++j)
        for (auto c : codes)
          if (map[mod * per + j] == c && c != 0) num_lock = static_cast<std::uint16_t>(1u << mod);
    std::free(reply);
  }

  // A grab matches the modifier state exactly, so one made for the base alone would not fire while
  // Caps Lock or Num Lock is on. Base 5 with Num Lock on Mod2 gives 5, 7, 21 and 23.
  std::vector<std::uint16_t> variants(std::uint16_t base) const {
    return {base, static_cast<std::uint16_t>(base | XCB_MOD_MASK_LOCK), static_cast<std::uint16_t>(base | num_lock),
            static_cast<std::uint16_t>(base | XCB_MOD_MASK_LOCK | num_lock)};
  }

  void run() {
    int fd = xcb_get_file_descriptor(conn);
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Only the destructor writes here, so any event on this descriptor ends the thread.
      if (fds[1].revents) return;
      if (xcb_connection_has_error(conn)) return;
      // One read may queue several events inside xcb, where poll no longer sees them, so the queue
      // is emptied before waiting again.
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
        // The top bit only marks an event sent by a client; the rest is the type.
        std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
          std::optional<std::uint32_t> id;
          {
            // The lock covers the lookup alone. The handler runs without it and may therefore
            // register or unregister hotkeys without deadlock.
            std::lock_guard lock(mutex);
            auto it = grabs.find({key->detail, static_cast<std::uint16_t>(key->state & kRelevant)});
            if (it != grabs.end()) id = it->second;
          }
          if (id && handler) handler(*id, type == XCB_KEY_PRESS);
        }
        std::free(event);
      }
    }
  }
};

Facility::Facility(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: wake the thread, join it, and only then close the descriptor and connection
// it uses. Must not run on the facility's own thread, which cannot join itself. Disconnecting also
// makes the server drop the remaining grabs.
Facility::~Facility() {
  if (impl_->wake >= 0) {
    std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->wake >= 0) ::close(impl_->wake);
  if (impl_->conn) xcb_disconnect(impl_->conn);
}

zv::Result<std::unique_ptr<Facility>> Facility::open(const std::string& display, Handler handler) {
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  // A null name makes xcb use the DISPLAY variable.
  impl->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (!impl->conn || xcb_connection_has_error(impl->conn)) {
    // xcb_connect returns an object even when it fails, and that object still has to be released.
    // Impl has no destructor of its own, so each early return disconnects by hand.
    if (impl->conn) xcb_disconnect(impl->conn);
    return zv::fail("cannot connect to the X display for global shortcuts");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  // Steps to the screen named in the display: ":0.1" advances once.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  impl->root = it.data->root;
  impl->find_num_lock();
  impl->handler = std::move(handler);
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) {
    xcb_disconnect(impl->conn);
    return zv::fail("cannot create the shortcut thread's wake-up descriptor");
  }
  // Moving the unique_ptr into the Facility leaves the Impl at the same address, so the thread's
  // pointer stays valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Facility>(new Facility(std::move(impl)));
}

// All or nothing: every keycode of the key is grabbed in all four lock variants, and the table is
// filled only once all have succeeded. The mutex is held throughout, so the event thread's lookups
// wait.
zv::Status Facility::register_hotkey(const shortcuts::Hotkey& hotkey) {
  std::uint32_t sym = keysym_of(hotkey.code);
  std::lock_guard lock(impl_->mutex);
  auto codes = sym ? impl_->keycodes(sym) : std::vector<xcb_keycode_t>{};
  if (codes.empty()) return zv::fail("the key " + hotkey.code + " is not on this keyboard");
  std::uint16_t base = x_modifiers(hotkey.modifiers);
  std::vector<std::pair<xcb_keycode_t, std::uint16_t>> made;
  bool taken = false;
  for (auto code : codes) {
    for (auto mods : impl_->variants(base)) {
      // The server lets a client repeat its own grab without an error, so a combination already
      // held here has to be found in the table.
      if (impl_->grabs.contains({code, base})) {
        taken = true;
        break;
      }
      auto cookie = xcb_grab_key_checked(impl_->conn, 1, impl_->root, mods, code, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC);
      // Waits for the server's answer; a grab held by another client comes back as an error.
      if (xcb_generic_error_t* error = xcb_request_check(impl_->conn, cookie)) {
        std::free(error);
        taken = true;
        break;
      }
      made.emplace_back(code, mods);
    }
    if (taken) break;
  }
  if (taken) {
    for (auto [code, mods] : made) xcb_ungrab_key(impl_->conn, code, impl_->root, mods);
    // The ungrabs above are unchecked and would otherwise stay in the output buffer.
    xcb_flush(impl_->conn);
    return zv::fail("the combination " + hotkey.display() + " is taken by another program");
  }
  // Only the base modifiers are stored, since run() masks the lock bits before its lookup.
  for (auto code : codes) impl_->grabs[{code, base}] = hotkey.id();
  return {};
}

zv::Status Facility::unregister_hotkey(const shortcuts::Hotkey& hotkey) {
  std::uint32_t sym = keysym_of(hotkey.code);
  std::lock_guard lock(impl_->mutex);
  std::uint16_t base = x_modifiers(hotkey.modifiers);
  bool any = false;
  for (auto code : sym ? impl_->keycodes(sym) : std::vector<xcb_keycode_t>{}) {
    // Keycodes without an entry are skipped; if none has one, the hotkey counts as not registered.
    if (!impl_->grabs.erase({code, base})) continue;
    any = true;
    for (auto mods : impl_->variants(base)) {
      auto cookie = xcb_ungrab_key_checked(impl_->conn, code, impl_->root, mods);
      if (xcb_generic_error_t* error = xcb_request_check(impl_->conn, cookie)) {
        std::free(error);
        return zv::fail("the X server refused to release " + hotkey.display());
      }
    }
  }
  if (!any) return zv::fail(hotkey.display() + " is not registered");
  return {};
}

// Answers from the table alone, without a round trip to the server.
bool Facility::is_registered(const shortcuts::Hotkey& hotkey) const {
  std::lock_guard lock(impl_->mutex);
  std::uint16_t base = x_modifiers(hotkey.modifiers);
  for (const auto& [key, id] : impl_->grabs)
    if (key.second == base && id == hotkey.id()) return true;
  return false;
}

}  // namespace x11_hotkeys
