// Desktop notifications through libnotify (org.freedesktop.Notifications on the session bus).
#pragma once

#include "src/desktop/external_url.hpp"

namespace notifications {

class DesktopNotifier final : public Notifier {
 public:
  // A title and a body only: no icon, sound or actions. The error is libnotify's message.
  zv::Status show(const std::string& title, const std::string& body) override;
};

}  // namespace notifications
