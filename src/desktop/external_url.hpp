// Opening a link chosen in the interface with the desktop's default handler. Only plain web and tg links
// pass: the text is parsed as an absolute URL (the WHATWG rules for these three schemes), and its
// serialisation reaches xdg-open as one argument, never through a shell.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "src/ipc/dispatcher.hpp"

namespace external_url {

inline constexpr std::size_t kMaxBytes = 8192;

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<unsigned> port;  // none for the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  [[nodiscard]] std::string serialize() const;
};

// Parses an absolute http, https or tg URL; none for anything else or for an invalid one.
[[nodiscard]] std::optional<Url> parse(std::string_view text);

// The serialised link when it may be opened, else "native.openUnsupported".
[[nodiscard]] zv::Result<std::string> check(std::string_view text);

// check, then starts `program` (found on the search path) with the link as its only argument, without
// waiting for it. A start failure: {"key":"native.openFailed","values":{"error":<system text>}}.
[[nodiscard]] zv::Status open(std::string_view text, const std::string& program = "xdg-open");

}  // namespace external_url

namespace notifications {

// Counts Unicode scalar values of UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text);
// Trims the Unicode White_Space set from both ends.
[[nodiscard]] std::string_view trim_unicode_ws(std::string_view text);

// The desktop's notification service.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual zv::Status show(const std::string& title, const std::string& body) = 0;
};

// Title at most 80 characters, body at most 300 and not blank, else "native.notificationLengthInvalid";
// then shown as sent.
[[nodiscard]] zv::Status send(Notifier& notifier, const std::string& title, const std::string& body);

}  // namespace notifications

namespace desktop_links {
// open_external and send_desktop_notification. Managed state: notifications::Notifier.
[[nodiscard]] zv::dispatcher::Table table();
}  // namespace desktop_links
