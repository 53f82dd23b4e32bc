/*
 * Turns the text of page messages into checked requests and native results into reply text, and
 * supplies the script that does the matching work in the page. A call starts in the script's
 * invoke, travels as JSON text to parse_request, and its answer from reply_ok or reply_err returns
 * as a string that invoke parses to settle the promise. Events go the other way, through the
 * dispatch body into the script's listeners map. The native functions keep no state between calls.
 */
#include "src/shell/ipc.hpp"

#include <fmt/format.h>

namespace shell::ipc {

zv::Result<Request> parse_request(std::string_view text) {
  // The limit itself is allowed: 67108864 bytes pass this test, one more is refused.
  if (text.size() > kMaxMessageBytes)
    return zv::fail(fmt::format("invalid IPC message: larger than {} bytes", kMaxMessageBytes));
  auto parsed = zv::parse_json(text);
  if (!parsed) return zv::fail("invalid IPC message: " + parsed.error());
  zv::json& doc = *parsed;
  if (!doc.is_object()) return zv::fail("invalid IPC message: expected an object");
  auto cmd = doc.find("cmd");
  // The order of these tests matters: the end iterator must not be dereferenced, and get_ref
  // throws when the value is not a string.
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return zv::fail("invalid IPC message: missing command name");
  Request req;
  req.cmd = cmd->get<std::string>();
  auto args = doc.find("args");
  if (args == doc.end() || args->is_null()) {
    // Missing and null both become {}, which keeps Request::args an object for whoever reads it.
    req.args = zv::json::object();
  } else if (args->is_object()) {
    req.args = std::move(*args);
  } else {
    // The script forwards args unchecked, so invoke('x', [1]) gets as far as this and is rejected
    // here.
    return zv::fail(fmt::format("invalid IPC message: arguments of {} must be an object", req.cmd));
  }
  return req;
}

// The result is pasted in as it stands, so it must already be valid JSON: null gives {"ok":null},
// while empty text would give a reply the page cannot parse. Doubled braces are fmt's escape for
// single ones.
std::string reply_ok(std::string_view result_json) { return fmt::format("{{\"ok\":{}}}", result_json); }

// Unlike reply_ok, this takes plain text and lets dump quote it, so an error that is itself JSON
// reaches the page as a string.
std::string reply_err(std::string_view error_text) {
  // dump with replacement never throws on bad UTF-8 coming from a lower layer.
  zv::json e = zv::json::object({{"err", std::string(error_text)}});
  return e.dump(-1, ' ', false, zv::json::error_handler_t::replace);
}

// The first test makes a second injection harmless. Listener ids keep two subscriptions of one
// function apart, and dispatch loops over a copy, so a handler may unsubscribe while it runs.
const char* transport_script() {
  return R"JS((() => {
  if (window.top !== window || window.__VESMARK_IPC__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vesmarkIpc;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!port) return Promise.reject('IPC is not available');
    return port.postMessage(text).then((reply) => {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    });
  };
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler');
    const id = nextId++;
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const m = listeners.get(name);
      if (m) m.delete(id);
    });
  };
  const dispatch = (event, payloadJson) => {
    const m = listeners.get(event);
    if (!m || m.size === 0) return 0;
    const payload = JSON.parse(payloadJson);
    for (const handler of Array.from(m.values())) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
    return m.size;
  };
  const win = (cmd, args) => invoke('plugin:window|' + cmd, args);
  const done = (p) => p.then(() => undefined);
  const shellWindow = Object.freeze({
    show: () => done(win('show')),
    unminimize: () => done(win('unminimize')),
    setFocus: () => done(win('set_focus')),
    isMaximized: () => win('is_maximized'),
    unmaximize: () => done(win('unmaximize')),
    isFullscreen: () => win('is_fullscreen'),
    setResizable: (value) => done(win('set_resizable', { value: !!value })),
    setSize: (width, height) => done(win('set_size', { width, height })),
    setMinSize: (width, height) => done(win('set_min_size', { width, height })),
    center: () => done(win('center')),
    innerSize: () => win('inner_size'),
    scaleFactor: () => win('scale_factor'),
    onResized: (handler) => listen('window://resized', () => handler()),
    minimize: () => done(win('minimize')),
    toggleMaximize: () => done(win('toggle_maximize')),
    close: () => done(win('close')),
  });
  const notificationPermissionGranted = () => invoke('plugin:notification|is_permission_granted');
  Object.defineProperty(window, '__VESMARK_IPC__', {
    value: Object.freeze({ invoke, listen, window: shellWindow, notificationPermissionGranted, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

// Yields 0 where the script has not been installed, the same answer as for an event nobody listens
// to.
const char* dispatch_function_body() {
  return "const t = window.__VESMARK_IPC__; return t ? t.__dispatch(event, payload) : 0;";
}

}  // namespace shell::ipc
