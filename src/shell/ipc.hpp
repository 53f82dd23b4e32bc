// The IPC transport between the page and the native side.
//
// Contract with the page (ui/src's bridge wraps exactly this; nothing else of WebKit is visible to it):
//   The shell injects, before any page script runs and into the top frame only, a frozen object
//   `window.__VESMARK_IPC__` with
//     invoke(cmd: string, args?: object) -> Promise<any>
//         resolves with the command's JSON result (null for commands without one) and rejects with the
//         native error string unchanged (a message key, a message JSON, or a plain text);
//     listen(event: string, handler: (payload) => void) -> Promise<() => void>
//         the handler receives the event's payload alone; the resolved function ends the subscription.
//     window: the calling window's operations (show, unminimize, setFocus, isMaximized, unmaximize,
//         isFullscreen, setResizable, setSize, setMinSize (logical pixels), center, innerSize (physical
//         pixels), scaleFactor, onResized, minimize, toggleMaximize, close), each an invoke of
//         "plugin:window|<name>" and so under the same permission check;
//     notificationPermissionGranted() -> Promise<boolean>.
//   Commands are the dispatcher's names ("connection_state") or shell operations keyed
//   "plugin:<module>|<command>" ("plugin:window|show"); both pass the same permission check.
//   Deep links arriving while the client runs are the event "deep-link://new-url" with a list of URLs;
//   "window://resized" carries {"width","height"} in physical pixels when a window's size changed.
// Wire form underneath: invoke posts the text {"cmd":..., "args":{...}} to the script message handler
// `vesmarkIpc` (registered with reply); the reply is always a string {"ok":value} or {"err":"text"}, so a
// rejection carries the native text exactly. Events are delivered by calling
// window.__VESMARK_IPC__.__dispatch(event, payloadJson) from the native side.
// The window label is never taken from the message: the native side knows which web view sent it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace shell::ipc {

// A page message larger than this is refused before it is parsed. The largest legitimate call is a
// quality-report PNG sent as a list of byte values (roughly four characters per byte).
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

inline constexpr const char* kHandlerName = "vesmarkIpc";
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

struct Request {
  std::string cmd;
  zv::json args;  // always an object
};

// Parses one page message. Errors are the text the page's promise is rejected with.
[[nodiscard]] zv::Result<Request> parse_request(std::string_view text);

// The reply strings.
[[nodiscard]] std::string reply_ok(std::string_view result_json);
[[nodiscard]] std::string reply_err(std::string_view error_text);

// The user script that defines window.__VESMARK_IPC__.
[[nodiscard]] const char* transport_script();
// Body of the function the native side calls (arguments `event` and `payload`, both strings) to
// deliver an event.
[[nodiscard]] const char* dispatch_function_body();

}  // namespace shell::ipc
