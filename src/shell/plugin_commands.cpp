/*
 * Answers page commands whose key has the form "plugin:module|command". handle_plugin_command
 * splits the key and dispatches on the module; true means the command was taken and is answered at
 * once, from a dialog's callback or from a worker thread, while false means nothing was replied.
 * Window commands go through window_command straight to GTK, so the dispatch belongs on the GTK
 * main thread. Updates run on a detached thread, where a handle leads to a record, then to
 * downloaded bytes kept under that handle, then to the installation. Replies are JSON texts,
 * "null" when there is nothing to tell.
 */
#include "src/shell/plugin_commands.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/shell/log_sink.hpp"

namespace shell {

namespace {

// A missing key and a value of another type both give the fallback, so callers cannot tell them
// apart. Arguments that are not a JSON object behave like an empty one.
std::string str_arg(const zv::json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts; 1 or "true" read as false.
bool bool_arg(const zv::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// With the default handler dump() throws on invalid UTF-8, which a file name or window title may
// contain. Here the bad bytes become replacement characters.
zv::Result<std::string> json_text(const zv::json& v) { return v.dump(-1, ' ', false, zv::json::error_handler_t::replace); }

// Logical width and height from {"width","height"}; positive and below a sane screen size.
std::optional<std::pair<int, int>> size_arg(const zv::json& args) {
  auto w = args.find("width");
  auto h = args.find("height");
  if (w == args.end() || h == args.end() || !w->is_number() || !h->is_number()) return std::nullopt;
  double wv = w->get<double>();
  double hv = h->get<double>();
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The
  // bounds also keep the casts within int: 800.7 becomes 800, and 0.5 is refused instead of
  // becoming 0.
  if (!(wv >= 1 && wv <= 100000 && hv >= 1 && hv <= 100000)) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(wv), static_cast<int>(hv)};
}

bool is_maximized(GtkWindow* w) { return gtk_window_is_maximized(w); }

GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // A window that is not realized has no GdkWindow yet; the zero state makes it neither fullscreen
  // nor minimized.
  return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// `known` separates a command that failed from one that does not exist. It stays true for a
// missing window, so the page gets that error, and turns false only in the last branch.
zv::Result<std::string> window_command(PluginContext& ctx, const std::string& cmd, const zv::json& args,
                                       const std::string& caller, bool& known) {
  known = true;
  // Without a label the command applies to the window that sent it.
  std::string label = str_arg(args, "label", caller);
  GtkWindow* w = ctx.app.window(label);
  if (!w) return zv::fail(fmt::format("window not found: {}", label));
  GtkWidget* widget = GTK_WIDGET(w);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (cmd == "show") {
    gtk_widget_show(widget);
  } else if (cmd == "unminimize") {
    gtk_window_deiconify(w);
  } else if (cmd == "minimize") {
    gtk_window_iconify(w);
  } else if (cmd == "set_focus") {
    gtk_window_present(w);
  } else if (cmd == "unmaximize") {
    gtk_window_unmaximize(w);
  } else if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
    if (is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (cmd == "close") {
    // The same road as the close button: the window-event handler decides (the main window hides).
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    GdkWindow* gw = gtk_widget_get_window(widget);
    // The event needs a GdkWindow to be delivered to; a window that has none yet is simply hidden.
    if (gw) {
      // gdk_event_free() releases the event's window, so the event needs a reference of its own.
      ev->any.window = GDK_WINDOW(g_object_ref(gw));
      ev->any.send_event = TRUE;
      gtk_main_do_event(ev);
    } else {
      gtk_widget_hide(widget);
    }
    gdk_event_free(ev);
  } else if (cmd == "center") {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_position(w, GTK_WIN_POS_NONE);
  } else if (cmd == "set_resizable") {
    gtk_window_set_resizable(w, bool_arg(args, "value"));
  } else if (cmd == "set_size") {
    auto size = size_arg(args);
    if (!size) return zv::fail("set_size needs a positive width and height");
    // Sizes are taken in GTK's logical units, so no scale is applied here, unlike in the size
    // queries below.
    gtk_window_resize(w, size->first, size->second);
  } else if (cmd == "set_min_size") {
    GdkGeometry hints{};
    if (auto size = size_arg(args)) {
      hints.min_width = size->first;
      hints.min_height = size->second;
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
      // Without a usable size the empty hint mask lifts an earlier minimum.
      gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(0));
    }
  } else if (cmd == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // The page's mouse press does not arrive here as a GDK event, so the drag starts from the
    // pointer's present root position, with button 1 assumed.
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else if (cmd == "is_maximized") {
    return json_text(is_maximized(w));
  } else if (cmd == "is_fullscreen") {
    return json_text((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  } else if (cmd == "is_minimized") {
    return json_text((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (cmd == "is_visible") {
    return json_text(static_cast<bool>(gtk_widget_get_visible(widget)));
  } else if (cmd == "is_focused") {
    return json_text(static_cast<bool>(gtk_window_is_active(w)));
  } else if (cmd == "is_decorated") {
    return json_text(static_cast<bool>(gtk_window_get_decorated(w)));
  } else if (cmd == "is_resizable") {
    return json_text(static_cast<bool>(gtk_window_get_resizable(w)));
  } else if (cmd == "title") {
    const char* t = gtk_window_get_title(w);
    return json_text(std::string(t ? t : ""));
  } else if (cmd == "scale_factor") {
    return json_text(scale);
  } else if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // GTK reports logical units and the page is given device pixels: 800 by 600 at scale 2 is
    // answered as 1600 by 1200.
    return json_text({{"width", width * scale}, {"height", height * scale}});
  } else if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return json_text({{"x", x * scale}, {"y", y * scale}});
  } else {
    // The empty error is never shown, because the caller tests `known` before it uses the result.
    known = false;
    return zv::fail("");
  }
  // Reached by the commands that act and have no value to return.
  return std::string("null");
}

}  // namespace

bool handle_plugin_command(PluginContext& ctx, const std::string& key, const zv::json& args,
                           const std::string& label, ReplyFn& reply) {
  const std::string prefix = "plugin:";
  auto bar = key.find('|');
  // The prefix contains no bar, so once it matches, the first bar lies behind it and the length
  // below cannot wrap. "plugin:window|show" gives "window" and "show".
  if (key.rfind(prefix, 0) != 0 || bar == std::string::npos) return false;
  const std::string module = key.substr(prefix.size(), bar - prefix.size());
  const std::string cmd = key.substr(bar + 1);

  if (module == "window") {
    bool known = false;
    auto r = window_command(ctx, cmd, args, label, known);
    // The result is dropped for an unknown command, and `reply` stays unused for the caller.
    if (!known) return false;
    reply(std::move(r));
    return true;
  }
  if (module == "app") {
    if (cmd == "version") reply(json_text(kVersion));
    else if (cmd == "name") reply(json_text(kProductName));
    else if (cmd == "identifier") reply(json_text(kIdentifier));
    else return false;
    return true;
  }
  if (module == "event") {
    if (cmd != "emit" && cmd != "emit_to") return false;
    std::string event = str_arg(args, "event");
    // A nameless event is still a taken command: the page gets an error and the function returns
    // true.
    if (event.empty()) {
      reply(zv::fail("event name missing"));
      return true;
    }
    auto payload = args.find("payload");
    // An absent payload is emitted as JSON null.
    ctx.app.emit(event, payload == args.end() ? "null" : payload->dump(-1, ' ', false, zv::json::error_handler_t::replace));
    reply(std::string("null"));
    return true;
  }
  if (module == "autostart") {
    if (cmd == "is_enabled") {
      reply(json_text(ctx.autostart.is_enabled()));
    } else if (cmd == "enable" || cmd == "disable") {
      auto st = cmd == "enable" ? ctx.autostart.enable() : ctx.autostart.disable();
      reply(st ? zv::Result<std::string>(std::string("null")) : zv::Result<std::string>(std::move(st).take_error()));
    } else {
      return false;
    }
    return true;
  }
  if (module == "deep-link") {
    if (cmd != "get_current") return false;
    auto current = ctx.deep_links.current();
    // Null as long as no launch has brought a link, otherwise the list from the latest launch that
    // had one.
    reply(current ? json_text(*current) : zv::Result<std::string>(std::string("null")));
    return true;
  }
  if (module == "log") {
    if (cmd != "log") return false;
    // The page counts levels from 1 to 5 and the sink's enum starts one lower. A missing,
    // non-integer or out-of-range level becomes 3 and is written as 2.
    int level = 3;
    if (auto l = args.find("level"); l != args.end() && l->is_number_integer()) level = l->get<int>();
    if (level < 1 || level > 5) level = 3;
    log_sink::write(static_cast<log_sink::Level>(level - 1), "webview", str_arg(args, "message"));
    reply(std::string("null"));
    return true;
  }
  if (module == "notification") {
    // Permission belongs to the desktop's notification service; the page is always allowed to ask
    // the native side, which shows notifications itself.
    if (cmd == "is_permission_granted") reply(json_text(true));
    else if (cmd == "request_permission") reply(json_text("granted"));
    else return false;
    return true;
  }
  if (module == "updater" || (module == "resources" && cmd == "close")) {
    // Without both the settings and the handle table, update commands count as not handled.
    if (!ctx.update_settings || !ctx.update_resources) return false;
    auto rid_arg = args.find("rid");
    // Negative, fractional and textual handles are refused here, before a thread is started.
    if (rid_arg == args.end() || !rid_arg->is_number_unsigned()) {
      reply(zv::fail("invalid args `rid`: expected an update handle"));
      return true;
    }
    auto rid = rid_arg->get<std::uint32_t>();
    if (module == "resources") {
      ctx.update_resources->close(rid);
      reply(std::string("null"));
      return true;
    }
    if (cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
    // The user's agreement to install through the privilege prompt, for a prefix they cannot write.
    const bool elevated = bool_arg(args, "elevated");
    // Downloads take minutes; the reply comes from the worker, the main loop stays free.
    std::thread([settings = *ctx.update_settings, resources = ctx.update_resources, app = &ctx.app, rid, cmd, elevated, reply] {
      // Looked up on the worker, as the page may have closed the handle in the meantime.
      auto record = resources->get(rid);
      if (!record) return reply(zv::fail("the update handle is no longer valid"));
      // "download" runs this block and stops at its end, "install" skips it, and
      // "download_and_install" goes through both halves.
      if (cmd != "install") {
        // The page follows the download through "updater://download" events for this handle: "Started"
        // with the announced length, then "Progress" with the bytes since the last event, at most about
        // ten a second so that a fast download does not flood the page.
        bool started = false;
        // Bytes received but not yet reported to the page.
        std::uint64_t unsent = 0;
        auto last = std::chrono::steady_clock::now();
        auto send = [&](const char* event, zv::json data) {
          app->emit("updater://download", zv::json({{"rid", rid}, {"event", event}, {"data", std::move(data)}}).dump());
        };
        auto progress = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
          // Started waits for the first piece, because the announced length comes with it. The
          // length is null when none was announced.
          if (!started) {
            started = true;
            send("Started", {{"contentLength", total ? zv::json(*total) : zv::json(nullptr)}});
          }
          unsent += piece;
          // Pieces of 10, 20 and 30 bytes arriving 40, 90 and 130 ms after the start produce a
          // single event, at the third piece, with a chunkLength of 60. The exchange reads the sum
          // and resets it in one step.
          if (auto now = std::chrono::steady_clock::now(); now - last >= std::chrono::milliseconds(100)) {
            last = now;
            send("Progress", {{"chunkLength", std::exchange(unsent, 0)}});
          }
        };
        auto bytes = app_update::download(settings, *record, progress, elevated);
        // Sends what the interval held back, so the reported chunks add up to the bytes received.
        // It comes before the error check and therefore also runs for a download that broke off.
        if (unsent > 0) send("Progress", {{"chunkLength", unsent}});
        if (!bytes) return reply(std::move(bytes).take_error());
        // Stored under the handle, which lets a later "install" command find the bytes without
        // downloading again.
        resources->keep_verified(rid, std::move(*bytes));
        if (cmd == "download") return reply(std::string("null"));
      }
      // Only an artifact whose signature verified is ever installed.
      auto verified = resources->take_verified(rid);
      // Reached by an "install" for which no verified download is held.
      if (!verified) return reply(zv::fail("the update has not been downloaded and verified"));
      auto installed = app_update::install(settings, *verified, elevated);
      reply(installed ? zv::Result<std::string>(std::string("null")) : zv::Result<std::string>(std::move(installed).take_error()));
    }).detach();
    return true;
  }
  if (module == "process") {
    if (cmd == "exit") {
      // The window's Quit: the same end as the tray's.
      reply(std::string("null"));
      // The reply goes out before the exit is requested, while the page can still receive it.
      ctx.app.request_exit(0);
      return true;
    }
    if (cmd != "restart") return false;
    reply(std::string("null"));
    // The callback is optional; without it the page still gets its null reply and nothing
    // restarts.
    if (ctx.restart) ctx.restart();
    return true;
  }
  if (module == "dialog") {
    if (cmd != "open") return false;
    DialogOptions options;
    options.title = str_arg(args, "title");
    options.directory = bool_arg(args, "directory");
    options.multiple = bool_arg(args, "multiple");
    // Anything but a string leaves the path unset, and the chooser picks its own starting folder.
    if (auto p = args.find("defaultPath"); p != args.end() && p->is_string()) options.default_path = p->get<std::string>();
    // Copied out because `options` is moved away on the next line while the callback still needs
    // the flag.
    bool multiple = options.multiple;
    open_dialog(ctx.app, std::move(options), [reply, multiple](std::optional<std::vector<std::string>> chosen) {
      if (!chosen || chosen->empty()) return reply(std::string("null"));
      // The request decides the shape, not the number chosen: with `multiple` one file still comes
      // back as an array, without it as a plain string.
      reply(multiple ? json_text(*chosen) : json_text(chosen->front()));
    });
    return true;
  }
  if (module == "window-state") {
    if (cmd == "filename") {
      reply(json_text(kWindowStateFile));
    } else if (cmd == "save_window_state") {
      ctx.app.save_window_state();
      reply(std::string("null"));
    } else if (cmd == "restore_state") {
      std::string target = str_arg(args, "label", label);
      // The state is reloaded before the position is asked for, so the order matters. With no
      // stored position or no such window nothing moves, and the page is still answered with null.
      if (ctx.window_state) {
        ctx.window_state->reload();
        if (auto pos = ctx.window_state->position(target); pos && ctx.app.window(target))
          gtk_window_move(ctx.app.window(target), pos->first, pos->second);
      }
      reply(std::string("null"));
    } else {
      return false;
    }
    return true;
  }
  // An unknown module leaves `reply` untouched, so the caller can still answer the request.
  return false;
}

}  // namespace shell
