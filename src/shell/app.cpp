/*
 * Hosts the WebKit windows on one shared web context, feeds their pages from an asset lookup, and
 * carries calls and events between pages and the client. A page message goes from the content
 * manager's signal through dispatch() to the command handler, and its answer returns through a
 * PendingReply. Answers, events and exit requests all pass through post(), which lets other
 * threads hand work to GTK's thread. Assets, scripts, message handlers and the position store must
 * be set before create_window(), which wires them into each window. run() then blocks until
 * request_exit() stops the loop.
 */
#include "src/shell/app.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <fmt/format.h>

#include "src/shell/ipc.hpp"

// G_CALLBACK is a macro; a lambda with commas in its parameter list cannot be its argument directly.
#define ZV_CB(...) reinterpret_cast<GCallback>(__VA_ARGS__)

namespace shell {

namespace {

// Runs a std::function once on the main thread.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // g_main_context_invoke_full calls the function again for as long as it returns true, so this
  // value is what limits it to one run.
  return G_SOURCE_REMOVE;
}
// GLib calls this once it is finished with the posted function, which also frees whatever the
// function captured.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// Returns the text unchanged when it is valid, otherwise with U+FFFD in place of each bad byte. A
// NUL inside the given length also counts as invalid, so the callers can pass the result on as a C
// string without it being cut short. GVariant strings must be valid UTF-8 as well.
std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// One pending page call. Whoever drops the last handle without answering makes it answer with an error,
// so a handler that loses its reply never leaves the page waiting forever.
class PendingReply {
 public:
  // WebKit's reply and the script context must outlive the signal handler that delivered them, so
  // each gets a reference here; the function posted by send() gives both back. The App is only
  // borrowed and must outlive every pending reply.
  PendingReply(App* app, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : app_(app), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // Runs on whichever thread drops the last handle, which is why even this error goes through
  // post().
  ~PendingReply() {
    if (!answered_.exchange(true)) send(ipc::reply_err("the command ended without an answer"));
  }
  void answer(const zv::Result<std::string>& result) {
    // The exchange lets exactly one caller through when threads race. A second send() would answer
    // the page twice and release the two references twice.
    if (answered_.exchange(true)) return;
    send(result ? ipc::reply_ok(*result) : ipc::reply_err(result.error()));
  }

 private:
  void send(std::string text) {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    // Copies the pointers rather than capturing this, because the object may already be in its
    // destructor and gone before the main thread runs the function.
    app_->post([reply, ctx, text = valid_utf8(text)] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  App* app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// Signal handlers keep a raw pointer to this struct, so its address must not change while the
// widgets live; windows_ therefore holds it through a unique_ptr.
struct App::Window {
  App* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  // Not released separately: the view belongs to the GTK window that contains it and goes away
  // with it.
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  int width = 0;  // last size seen, to tell resizes from moves
  int height = 0;
  // Owned here and deleted by ~App. They are separate heap objects because each address is the
  // user data of a signal connection, and growth of the vector must not move them.
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>*> handlers;
};

App::App(AppPaths paths) : paths_(std::move(paths)) {}

App::~App() {
  for (auto& [label, w] : windows_) {
    for (auto* h : w->handlers) delete h;
    if (w->window) gtk_widget_destroy(w->window);
    if (w->content) g_object_unref(w->content);
  }
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

// When called on the thread that is running the main loop, fn runs before post() returns; from
// another thread it is queued while the loop runs. Callers must therefore not rely on fn running
// later, nor hold a lock that fn needs.
void App::post(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             delete_posted);
}

void App::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the one origin exists; any other host under the scheme is refused.
  if (!is_app_uri(uri) || !self->assets_) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The lookup has no way to report a miss, so from here on the response is always a 200 with
  // whatever body it returned.
  Asset asset = self->assets_(path ? path : "/");
  // The body moves to the heap and the GBytes takes ownership of it, so WebKit can read it after
  // this function returns without a second copy being made.
  auto* body = new std::string(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
  if (asset.csp) soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references; the request, the response and the stream hold their own
  // for as long as they read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

zv::Status App::create_window(const WindowOptions& options) {
  // The label is the key in windows_ and the name under which commands arrive, so a duplicate is
  // refused before anything is created.
  if (windows_.count(options.label)) return zv::fail(fmt::format("a window labelled {} already exists", options.label));
  // Built with the first window and shared by later ones. If a directory cannot be resolved,
  // context_ stays null and the next call tries again.
  if (!context_) {
    auto data = paths_.data_dir();
    if (!data) return std::move(data).take_error();
    auto cache = paths_.cache_dir();
    if (!cache) return std::move(cache).take_error();
    // Local storage and the rest of the web view's data persist under the application identifier.
    std::string data_dir = (*data / "webview").string();
    std::string cache_dir = (*cache / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // The scheme handler receives this App as a raw pointer, so the App must stay alive while the
    // context can still serve requests.
    webkit_web_context_register_uri_scheme(context_, kScheme, &App::on_scheme_request, this, nullptr);
  }

  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = options.label;
  w->content = webkit_user_content_manager_new();
  // Injected at document start so that the transport exists before the page's own scripts run; the
  // extra scripts below wait for the document's end.
  WebKitUserScript* transport =
      webkit_user_script_new(ipc::transport_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, transport);
  webkit_user_script_unref(transport);
  for (auto& source : extra_scripts_) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, s);
    webkit_user_script_unref(s);
  }

  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, ipc::kHandlerName, nullptr);
  // The detail after "::" limits the signal to messages sent to this one handler name.
  std::string signal = std::string("script-message-with-reply-received::") + ipc::kHandlerName;
  g_signal_connect(w->content, signal.c_str(),
                   ZV_CB(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     // A std::function must be copyable and a PendingReply is not, so all copies
                     // of the answer share one object. Its destructor runs only when the last copy
                     // is gone.
                     auto pending = std::make_shared<PendingReply>(win->app, reply, jsc_value_get_context(value));
                     ReplyFn answer = [pending](zv::Result<std::string> r) { pending->answer(r); };
                     // The sender must be a page of our own content; anything else is granted nothing.
                     if (!is_app_uri(webkit_web_view_get_uri(win->view))) {
                       answer(zv::fail("IPC is not available to this page"));
                       return TRUE;
                     }
                     std::string text;
                     if (jsc_value_is_string(value)) {
                       // Read as bytes with a length, since a C string would end at the first NUL
                       // inside the message.
                       GBytes* b = jsc_value_to_string_as_bytes(value);
                       gsize n = 0;
                       const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                       text.assign(p ? p : "", n);
                       g_bytes_unref(b);
                     } else {
                       answer(zv::fail("invalid IPC message: expected a JSON text"));
                       return TRUE;
                     }
                     win->app->dispatch(win->label, text, std::move(answer));
                     return TRUE;
                   }),
                   w.get());

  for (auto& [name, fn] : extra_handlers_) {
    webkit_user_content_manager_register_script_message_handler(w->content, name.c_str());
    // Each window gets its own copy of the name and function, so a handler does not depend on
    // extra_handlers_ staying unchanged.
    auto* h = new std::pair<std::string, std::function<void(const std::string&)>>(name, fn);
    w->handlers.push_back(h);
    std::string sig = "script-message-received::" + name;
    g_signal_connect(w->content, sig.c_str(), ZV_CB(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       auto* handler = static_cast<std::pair<std::string, std::function<void(const std::string&)>>*>(data);
                       gchar* s = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       handler->second(s ? s : "");
                       g_free(s);
                     }),
                     h);
  }

  // WebKit accepts the context and the content manager only while the view is being constructed,
  // so both must be ready by now.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page's Paste buttons read the clipboard; without this WebKit refuses every script read. The view
  // only ever shows our own content (see decide-policy below).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#if WEBKIT_CHECK_VERSION(2, 38, 0)
  // The network page's leak check opens a peer connection to see which addresses WebRTC would reveal;
  // WebKit leaves WebRTC off unless asked. A WebKit built without it still has no RTCPeerConnection,
  // and the page then says the check is not available here.
  webkit_settings_set_enable_webrtc(settings, TRUE);
#endif

  // The window never leaves our own content: other navigations are refused and no new windows open.
  g_signal_connect(w->view, "decide-policy",
                   ZV_CB(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // This must come before the cast below: a response decision is a different
                     // type and is not a navigation decision.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = webkit_uri_request_get_uri(req);
                     // Only navigation in place is let through. A request for a new window is
                     // refused even for one of our own pages.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
                     // Passes for both kinds of action, but a new window for it still does not
                     // open, because the "create" handler returns no view.
                     if (uri && std::string_view(uri) == "about:blank") return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(w->view, "create",
                   ZV_CB(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, options.title.c_str());
  gtk_window_set_default_size(win, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, options.decorations);
  gtk_window_set_resizable(win, options.resizable);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // Showing a GTK window does not show its children, so the view is made visible now and appears
  // whenever the window is shown.
  gtk_widget_show(GTK_WIDGET(w->view));

  if (window_state_) {
    if (auto pos = window_state_->position(options.label)) gtk_window_move(win, pos->first, pos->second);
  }

  // Closing hides: the program ends through an explicit exit, or here when a hidden window could not
  // be brought back (no tray to show it from).
  g_signal_connect(w->window, "delete-event", ZV_CB(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     for (auto& fn : self->app->window_event_handlers_) fn(self->label, WindowEvent::CloseRequested);
                     // Must happen before the window is hidden, since save_window_state() skips
                     // windows that are not visible.
                     self->app->save_window_state();
                     if (self->app->close_ends_program_ && self->app->close_ends_program_()) {
                       self->app->request_exit(0);
                       // TRUE stops GTK's default handling, which would destroy the window and
                       // leave windows_ with a dangling widget. The hiding path returns it for the
                       // same reason.
                       return TRUE;
                     }
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   w.get());
  g_signal_connect(w->window, "focus-out-event", ZV_CB(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     for (auto& fn : self->app->window_event_handlers_) fn(self->label, WindowEvent::FocusLost);
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(w->window, "configure-event", ZV_CB(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     if (self->app->window_state_ && gtk_widget_get_visible(widget)) {
                       int x = 0, y = 0;
                       gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
                       self->app->window_state_->set_position(self->label, x, y);
                     }
                     int width = 0, height = 0;
                     gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                     // The stored size starts at 0 by 0, so the first configure event always
                     // reports a size.
                     if (width == self->width && height == self->height) return FALSE;  // a move only
                     self->width = width;
                     self->height = height;
                     int scale = gtk_widget_get_scale_factor(widget);
                     // GTK gives logical sizes while the page gets device pixels: 980 by 760 at
                     // scale 2 is sent as {"width":1960,"height":1520}.
                     self->app->emit("window://resized",
                                     fmt::format("{{\"width\":{},\"height\":{}}}", width * scale, height * scale));
                     return FALSE;
                   }),
                   w.get());

  std::string uri = std::string(kOrigin) + "/" + options.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  if (options.visible) gtk_widget_show(w->window);
  // Moving the unique_ptr leaves the Window at the same address, so the pointers given to the
  // signals stay valid. Until this line window() and deliver() do not know the new window.
  windows_.emplace(options.label, std::move(w));
  return {};
}

// Returns null for an unknown label. The pointer is borrowed, so callers must not destroy the
// window.
GtkWindow* App::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
}

WebKitWebView* App::web_view(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

std::vector<std::string> App::labels() const {
  std::vector<std::string> out;
  for (auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Answers directly when the message does not parse or no command handler is set; otherwise the
// handler takes over the reply. The command name it receives refers to the local request, so a
// handler that goes on working after it returns must copy it.
void App::dispatch(const std::string& label, const std::string& message_text, ReplyFn reply) {
  auto request = ipc::parse_request(message_text);
  if (!request) {
    reply(std::move(request).take_error());
    return;
  }
  if (!commands_) {
    reply(zv::fail(fmt::format("command {} not found", request->cmd)));
    return;
  }
  commands_(request->cmd, std::move(request->args), label, std::move(reply));
}

void App::emit(std::string event, std::string payload_json) {
  // The texts are moved into the posted function because the caller's strings may be gone by the
  // time it runs.
  post([this, event = std::move(event), payload = std::move(payload_json)] { deliver(event, payload); });
}

void App::deliver(const std::string& event, const std::string& payload) {
  std::string safe_event = valid_utf8(event);
  std::string safe_payload = valid_utf8(payload);
  for (auto& [label, w] : windows_) {
    // Skips views that have not loaded a page or are not showing our content, so an event for them
    // is lost rather than queued.
    if (!is_app_uri(webkit_web_view_get_uri(w->view))) continue;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(safe_event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(safe_payload.c_str()));
    // Event and payload travel as named arguments, not as text pasted into the script, so quotes
    // in them need no escaping. Ending the builder uses it up, hence a fresh one for each window.
    webkit_web_view_call_async_javascript_function(w->view, ipc::dispatch_function_body(), -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
}

void App::show_main() {
  post([this] {
    GtkWindow* w = window("main");
    if (!w) return;
    // Three steps for three states: hidden, minimised, and behind other windows.
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

void App::save_window_state() {
  if (!window_state_) return;
  for (auto& [label, w] : windows_) {
    // A hidden window may not report a useful position, so the one recorded while it was visible
    // is kept.
    if (!gtk_widget_get_visible(w->window)) continue;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    window_state_->set_position(label, x, y);
  }
  (void)window_state_->save();
}

void App::fire_run_event(RunEvent e) {
  for (auto& fn : run_event_handlers_) fn(e);
}

void App::request_exit(int code) {
  post([this, code] {
    // The first request wins: after request_exit(0), a later request_exit(1) changes nothing and
    // run() still returns 0.
    if (exit_requested_) return;
    // Set before the handlers run, because a handler that asks for an exit again is served at once
    // on this thread and would otherwise recurse.
    exit_requested_ = true;
    exit_code_ = code;
    fire_run_event(RunEvent::ExitRequested);
    save_window_state();
    if (loop_) g_main_loop_quit(loop_);
  });
}

int App::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  // Handlers see this event after the loop has stopped, so it always follows ExitRequested.
  fire_run_event(RunEvent::Exit);
  return exit_code_;
}

}  // namespace shell
