/*
 * Shows a title and body through libnotify, initialised once per process by the first call; if
 * that fails, it is not tried again and later calls fail too.
 */
#include "src/desktop/notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace notifications {

zv::Status DesktopNotifier::show(const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init("Zorvantel"); });
  if (!ready) return zv::fail("the notification service could not be initialised");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    // The message is copied because freeing the error frees its text.
    std::string text = error && error->message ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return zv::fail(text);
  }
  return {};
}

}  // namespace notifications
