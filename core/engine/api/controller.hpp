// The controller of `experimental.clash_api`: an HTTP/1.1 API on a loopback address through which the
// desktop client reads traffic rates and live connections, closes connections, switches selector groups
// and runs delay tests. Every route, streaming ones included, needs the bearer secret.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/config/component.hpp"
#include "engine/config/options.hpp"
#include "engine/outbound/delay_test.hpp"

namespace zv::engine {

class ServiceContext;

// "2006-01-02T15:04:05.000Z": RFC 3339 in UTC with a fixed width.
[[nodiscard]] std::string format_utc(std::chrono::system_clock::time_point t);

class ClashController final : public Service {
 public:
  ClashController(ServiceContext& ctx, ClashApiOptions options);
  ~ClashController() override;
  // Binds the listener at the "start" stage, so a taken port fails the start.
  Status start(Stage stage, CloseList& closers) override;
  // Stops listening and ends every open request, streams included.
  Status close() override;
  // The bound port (0 before start or without an address).
  [[nodiscard]] uint16_t port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The engine's default controller constructor.
Result<std::shared_ptr<Service>> make_controller(ServiceContext& ctx, const ClashApiOptions& options);

}  // namespace zv::engine
