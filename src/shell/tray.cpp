/*
 * Draws the tray icons, builds the GTK menu and keeps both in step with the program's state.
 * setup() writes the two images, creates the fixed menu items once and keeps pointers to them;
 * sync() later updates those items from a snapshot. A click goes through the handler in item() to
 * choose(), which shows the window, asks for the exit or emits an action, and updating_ keeps
 * changes made by code from counting as clicks. The speed label has its own path: render_speed()
 * compares and posts, apply_speed() touches the widgets on the main thread.
 */
#include "src/shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr int kSize = 64;
// These are both the icon names given to the indicator and the stems of the PNG files setup()
// writes, so the theme path lookup finds them.
constexpr const char* kIdleIcon = "vesmark-tray-idle";
constexpr const char* kConnectedIcon = "vesmark-tray-connected";

// Projects the point onto the line and clamps to the ends. From (29,24) to the segment
// (19,18)-(39,18), t is 200/400 = 0.5 and the distance 6; from (9,18), t is -0.5, clamped to 0,
// and the distance 10. The two ends must differ, or the division is by zero.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  float dx = bx - ax, dy = by - ay;
  float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Source-over of one colour with coverage `a` onto a non-premultiplied RGBA pixel.
void blend(std::uint8_t* px, std::uint8_t r, std::uint8_t g, std::uint8_t b, float a) {
  a = std::clamp(a, 0.0f, 1.0f);
  if (a <= 0) return;
  float da = px[3] / 255.0f;
  // Alpha of the result; the early return above keeps it over zero for the division in mix. Half
  // coverage on a transparent pixel gives oa 0.5, the full source colour and a stored alpha of
  // 128.
  float oa = a + da * (1 - a);
  auto mix = [&](std::uint8_t src, std::uint8_t dst) {
    return static_cast<std::uint8_t>(std::lround((src * a + dst * da * (1 - a)) / oa));
  };
  px[0] = mix(r, px[0]);
  px[1] = mix(g, px[1]);
  px[2] = mix(b, px[2]);
  px[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
}

// The emblem (a blue disc with a white Z) and the state badge in the lower right corner: a red disc
// with a white cross, or a green disc with a white check mark.
std::vector<std::uint8_t> draw(bool connected) {
  std::vector<std::uint8_t> pixels(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::uint8_t* px = &pixels[(y * kSize + x) * 4];
      float fx = x + 0.5f, fy = y + 0.5f;
      // Radius plus a half minus the distance gives a soft edge one pixel wide: for this disc of
      // radius 27, coverage is 1 up to 26.5, 0.5 at 27 and 0 from 27.5. The strokes below work
      // alike, with half the stroke width as the radius.
      blend(px, 0x2b, 0x6c, 0xd4, 27.5f - std::hypot(fx - 29, fy - 29));
      float z = std::min({segment_distance(fx, fy, 19, 18, 39, 18), segment_distance(fx, fy, 39, 18, 19, 40),
                          segment_distance(fx, fy, 19, 40, 39, 40)});
      blend(px, 255, 255, 255, 3.5f - z);
      float badge = std::hypot(fx - 49, fy - 49);
      blend(px, 255, 255, 255, 15.5f - badge);  // a white rim keeps the badge apart from the emblem
      if (connected) {
        blend(px, 0x2e, 0xa0, 0x43, 13.5f - badge);
        float mark = std::min(segment_distance(fx, fy, 42, 49, 47, 54), segment_distance(fx, fy, 47, 54, 56, 44));
        blend(px, 255, 255, 255, 2.5f - mark);
      } else {
        blend(px, 0xd9, 0x30, 0x25, 13.5f - badge);
        float mark = std::min(segment_distance(fx, fy, 44, 44, 54, 54), segment_distance(fx, fy, 54, 44, 44, 54));
        blend(px, 255, 255, 255, 2.5f - mark);
      }
    }
  }
  return pixels;
}

zv::Status write_png(const std::vector<std::uint8_t>& pixels, const fs::path& file) {
  // The pixbuf borrows the vector's memory without copying, so pixels must stay alive and
  // unchanged until the unref.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize, kSize * 4,
                                               nullptr, nullptr);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "the tray image could not be written";
    if (error) g_error_free(error);
    return zv::fail(text);
  }
  return {};
}

// The shared texts double "&" for toolkits that read a single one as a mnemonic; GTK labels made
// without mnemonics show the text as it is, so the doubling is undone here.
std::string shown(const std::string& escaped_text) {
  std::string out;
  for (std::size_t i = 0; i < escaped_text.size(); ++i) {
    // "A&&B" becomes "A&B" and a lone "&" stays; pairs are consumed one at a time, so four become
    // two.
    out += escaped_text[i];
    if (escaped_text[i] == '&' && i + 1 < escaped_text.size() && escaped_text[i + 1] == '&') ++i;
  }
  return out;
}

void set_text(GtkWidget* item, const std::string& text) { gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str()); }

}  // namespace

const std::vector<std::uint8_t>& tray_image(bool connected) {
  // Both images are drawn at the first call and kept for the life of the program, so the returned
  // reference stays valid.
  static const std::vector<std::uint8_t> idle = draw(false);
  static const std::vector<std::uint8_t> on = draw(true);
  return connected ? on : idle;
}

GtkWidget* Tray::item(const std::string& id, bool check, bool enabled, bool active) {
  const std::string text = tray::fallback_text(id);
  GtkWidget* w = check ? gtk_check_menu_item_new_with_label(text.c_str()) : gtk_menu_item_new_with_label(text.c_str());
  if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), active);
  gtk_widget_set_sensitive(w, enabled);
  g_object_set_data_full(G_OBJECT(w), "zv-id", g_strdup(id.c_str()), g_free);
  g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                     auto* tray = static_cast<Tray*>(data);
                     // gtk_check_menu_item_set_active emits activate like a click when the mark
                     // changes; without this test sync() would send state updates back out as user
                     // actions.
                     if (tray->updating_) return;
                     const char* chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "zv-id"));
                     if (chosen) tray->choose(chosen);
                   }),
                   this);
  return w;
}

zv::Result<std::shared_ptr<Tray>> Tray::setup(App& app, const fs::path& image_dir) {
  std::shared_ptr<Tray> t(new Tray(app));
  t->status_text_ = std::string(tray::kProduct) + tray::fallback_text("idle");
  t->image_dir_ = image_dir;
  std::error_code ec;
  fs::create_directories(image_dir, ec);
  if (ec) return zv::fail(ec.message());
  if (auto w = write_png(tray_image(false), image_dir / (std::string(kIdleIcon) + ".png")); !w) return std::move(w).take_error();
  if (auto w = write_png(tray_image(true), image_dir / (std::string(kConnectedIcon) + ".png")); !w) return std::move(w).take_error();

  t->updating_ = true;
  GtkWidget* menu = gtk_menu_new();
  t->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  auto append = [&](GtkWidget* w) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), w); };
  auto separator = [&] { append(gtk_separator_menu_item_new()); };

  GtkWidget* open = t->item("open", false, true);
  append(open);
  separator();
  GtkWidget* system = t->item("system", true, true, true);
  GtkWidget* tun = t->item("tun", true, true, false);
  append(system);
  append(tun);
  separator();
  t->route_title_item_ = t->item("route-title", false, false);
  append(t->route_title_item_);
  GtkWidget* rule = t->item("rule", true, true, true);
  GtkWidget* global = t->item("global", true, true, false);
  GtkWidget* direct = t->item("direct", true, true, false);
  append(rule);
  append(global);
  append(direct);
  separator();
  t->profile_item_ = t->item("profile", false, false);
  append(t->profile_item_);
  t->node_menu_item_ = gtk_menu_item_new_with_label(tray::fallback_text("node-list").c_str());
  t->node_menu_ = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(t->node_menu_item_), t->node_menu_);
  gtk_widget_set_sensitive(t->node_menu_item_, FALSE);
  append(t->node_menu_item_);
  separator();
  t->status_item_ = t->item("status", false, false);
  set_text(t->status_item_, t->status_text_);
  append(t->status_item_);
  t->connect_item_ = t->item("connect", false, false);
  t->disconnect_item_ = t->item("disconnect", false, false);
  append(t->connect_item_);
  append(t->disconnect_item_);
  separator();
  t->more_item_ = gtk_menu_item_new_with_label(tray::fallback_text("more").c_str());
  GtkWidget* more = gtk_menu_new();
  GtkWidget* sub = t->item("sub", false, true);
  GtkWidget* settings = t->item("settings", false, true);
  GtkWidget* help = t->item("help", false, true);
  gtk_menu_shell_append(GTK_MENU_SHELL(more), sub);
  gtk_menu_shell_append(GTK_MENU_SHELL(more), settings);
  gtk_menu_shell_append(GTK_MENU_SHELL(more), help);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(t->more_item_), more);
  append(t->more_item_);
  separator();
  GtkWidget* quit = t->item("quit", false, true);
  append(quit);
  // Made with the menu, placed in it only while the live speed is shown.
  t->speed_item_ = GTK_WIDGET(g_object_ref_sink(t->item("traffic-speed", false, false)));
  // The item is outside the menu, so show_all below does not reach it. The reference taken above
  // lets apply_speed() remove it and insert it again.
  gtk_widget_show(t->speed_item_);
  gtk_widget_show_all(menu);

  // The keys serve as label keys in sync(), which also compares the mode and route keys with the
  // snapshot to place the check marks.
  t->mode_items_ = {{"system", system}, {"tun", tun}};
  t->route_items_ = {{"rule", rule}, {"global", global}, {"direct", direct}};
  t->plain_items_ = {{"open", open}, {"sub", sub}, {"settings", settings}, {"help", help}, {"quit", quit}};
  t->updating_ = false;

  // Without a StatusNotifier watcher the library would fall back to an XEmbed status icon on a timer;
  // that path crashes inside the library, and the item registers as soon as a watcher appears.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  t->indicator_ = app_indicator_new("vesmark", kIdleIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!t->indicator_) return zv::fail("the tray icon could not be created");
  app_indicator_set_icon_theme_path(t->indicator_, image_dir.c_str());
  app_indicator_set_icon_full(t->indicator_, kIdleIcon, t->status_text_.c_str());
  app_indicator_set_title(t->indicator_, t->status_text_.c_str());  // the tooltip; follows each sync
  app_indicator_set_menu(t->indicator_, GTK_MENU(menu));
  app_indicator_set_status(t->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return t;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (speed_item_) g_object_unref(speed_item_);
  if (menu_) g_object_unref(menu_);
}

// Asks whether the desktop has something registered to show the icon. No session bus, no watcher,
// no reply within 1000 ms or an answer that is not a boolean all count as no. NO_AUTO_START keeps
// the question itself from starting a watcher.
bool Tray::host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // A short wait: this runs while the user closes the window.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

// Opening and quitting are done here; sub, settings and help show the window first and then go out
// as an event like the remaining ids. The payload is the id as a JSON string, for a node
// "select-node:" followed by the node's id.
void Tray::choose(const std::string& id) {
  if (id == "open") return app_.show_main();
  if (id == "quit") return app_.request_exit(0);
  if (id == "sub" || id == "settings" || id == "help") app_.show_main();
  app_.emit("tray://action", zv::json(id).dump(-1, ' ', false, zv::json::error_handler_t::replace));
}

zv::Result<bool> Tray::sync(Guarded<Core>& core, const tray::TraySnapshot& s) {
  show_speed_.store(s.show_tray_speed);
  connection::Phase phase;
  {
    auto locked = core.try_lock();
    // This method changes widgets, so it belongs on the main thread and must not wait for the
    // core. False means the menu was left untouched; the lock is released before the GTK work
    // begins.
    if (!locked || locked->poisoned()) return false;
    phase = (*locked)->phase;
  }
  const tray::MenuTexts texts = tray::menu_texts(s, phase);
  updating_ = true;
  if (indicator_) {
    const char* icon = texts.connected_image ? kConnectedIcon : kIdleIcon;
    app_indicator_set_icon_full(indicator_, icon, texts.status.c_str());
    app_indicator_set_title(indicator_, texts.status.c_str());
  }
  set_text(status_item_, texts.status);
  {
    std::lock_guard lock(status_mutex_);
    status_text_ = texts.status;
  }
  set_text(node_menu_item_, shown(texts.node_menu));
  gtk_widget_set_sensitive(node_menu_item_, texts.node_menu_enabled);
  set_text(profile_item_, shown(texts.profile));

  // The node items are rebuilt only when the size or an entry differs; otherwise the loop after
  // the rebuild just updates marks and sensitivity.
  bool differs = node_items_.size() != s.nodes.size();
  for (std::size_t i = 0; !differs && i < s.nodes.size(); ++i) differs = !(node_items_[i].first == s.nodes[i]);
  if (differs) {
    for (auto& [node, w] : node_items_) gtk_container_remove(GTK_CONTAINER(node_menu_), w);
    node_items_.clear();
    for (const auto& node : s.nodes) {
      GtkWidget* w = item("select-node:" + node.id, true, node.enabled, node.id == s.selected);
      set_text(w, shown(tray::escaped(node.name)));
      gtk_menu_shell_append(GTK_MENU_SHELL(node_menu_), w);
      gtk_widget_show(w);
      node_items_.emplace_back(node, w);
    }
  }
  for (auto& [node, w] : node_items_) {
    // Applied even without a rebuild, since a click toggles the mark by itself while the selection
    // may not have changed.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), node.id == s.selected);
    gtk_widget_set_sensitive(w, node.enabled && !s.busy);
  }
  gtk_widget_set_sensitive(connect_item_, texts.connect.connect);
  gtk_widget_set_sensitive(disconnect_item_, texts.connect.disconnect);
  set_text(connect_item_, tray::label(s, "connect"));
  set_text(disconnect_item_, tray::label(s, "disconnect"));
  set_text(route_title_item_, tray::label(s, "route-title"));
  set_text(more_item_, tray::label(s, "more"));
  for (auto& [key, w] : plain_items_) set_text(w, tray::label(s, key));
  // The list's address tells which snapshot field holds its current key. With route "global", that
  // item gets the mark and "rule" and "direct" lose it.
  for (auto* list : {&mode_items_, &route_items_}) {
    const std::string& current = list == &mode_items_ ? s.mode : s.route;
    for (auto& [key, w] : *list) {
      set_text(w, tray::label(s, key));
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), key == current);
      gtk_widget_set_sensitive(w, !s.busy);
    }
  }
  updating_ = false;
  return true;
}

zv::Status Tray::render_speed(bool show, std::optional<tray_speed::Speed> rate) {
  std::string text;
  if (show) text = rate ? tray_speed::label(rate->up, rate->down) : std::string(tray_speed::kNoRateLabel);
  std::string status;
  {
    std::lock_guard lock(status_mutex_);
    status = status_text_;
  }
  std::lock_guard lock(speed_mutex_);
  auto next = std::make_tuple(show, text, status);
  if (speed_state_ == next) return {};
  // Comes from the last posted state, not from the widget. speed_mutex_ is held across the post,
  // so tasks are posted in the order of the states and was_shown matches what apply_speed() finds.
  bool was_shown = speed_state_ && std::get<0>(*speed_state_);
  // The toolkit lives on the main thread; the loop never waits for it.
  app_.post([this, show, text, was_shown] { apply_speed(show, text, was_shown); });
  speed_state_ = next;
  return {};
}

void Tray::apply_speed(bool show, const std::string& text, bool was_shown) {
  if (indicator_) app_indicator_set_label(indicator_, show ? text.c_str() : "", show ? text.c_str() : "");
  if (show) {
    set_text(speed_item_, text);
    // Position 13 is right above the status line: "open" is 0, the first separator 1 and the
    // separator after the node list 12. Adding or removing an item above it means changing this
    // number.
    if (!was_shown) gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), speed_item_, 13);
  } else if (was_shown) {
    // The reference taken in setup() keeps the item alive for the next insert.
    gtk_container_remove(GTK_CONTAINER(menu_), speed_item_);
  }
}

void MainWindowToggle::toggle_main() {
  // The task captures the App pointer rather than this, so it does not need the toggle object to
  // exist when it runs.
  App* app = &app_;
  app_.post([app] {
    GtkWindow* w = app->window("main");
    if (!w) return;
    // A visible window without the focus is brought forward rather than hidden.
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_is_active(w)) {
      gtk_widget_hide(GTK_WIDGET(w));
    } else {
      app->show_main();
    }
  });
}

}  // namespace shell
