// One engine instance: built from decoded options (DNS, outbounds, router, inbounds, controller,
// services, in that order), started in four stages, closed in reverse. Threads running the data path
// exist only between start and close, so `check` builds everything and runs nothing.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/config/component.hpp"
#include "engine/base/connection.hpp"
#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/config/options.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/route/process.hpp"
#include "engine/route/router.hpp"
#include "engine/route/rule_set.hpp"

namespace zv::engine {

// The process-wide logger the engine writes to.
[[nodiscard]] Logger& default_logger();

// Builds the controller of `experimental.clash_api`. Replaceable so a program can put its own front in.
using ControllerFactory = std::function<Result<std::shared_ptr<Service>>(ServiceContext&, const ClashApiOptions&)>;
void set_controller_factory(ControllerFactory factory);
[[nodiscard]] const ControllerFactory& controller_factory();

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> create(CreateContext create, Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the four stages; any failure stops there (close() still cleans up what started).
  Status start();
  // Stops listeners, closes every connection, runs the close list and stops the threads. Idempotent.
  Status close();

  [[nodiscard]] ServiceContext& context() { return *ctx_; }
  [[nodiscard]] Router& router() { return *router_; }
  [[nodiscard]] OutboundManager& outbounds() { return *outbounds_; }
  [[nodiscard]] ConnectionRegistry& connections() { return *connections_; }
  // The rule sets of `route.rule_set`; none without a `route` section.
  [[nodiscard]] RuleSetManager* rule_sets() { return rule_sets_.get(); }
  [[nodiscard]] const std::vector<std::shared_ptr<Inbound>>& inbounds() const { return inbounds_; }
  [[nodiscard]] const Options& options() const { return options_; }
  // The controller (when configured) first, then the services of `services`.
  [[nodiscard]] const std::vector<std::shared_ptr<Service>>& services() const { return services_; }

 private:
  Engine() = default;
  Options options_;
  std::vector<std::unique_ptr<asio::io_context>> ios_;  // the first is the primary loop
  std::unique_ptr<ServiceContext> ctx_;
  std::unique_ptr<ConnectionRegistry> connections_;
  std::unique_ptr<ProcessFinder> process_finder_;
  std::shared_ptr<DnsRouter> dns_;
  std::shared_ptr<OutboundManager> outbounds_;
  std::shared_ptr<RuleSetManager> rule_sets_;
  std::shared_ptr<Router> router_;
  std::vector<std::shared_ptr<Inbound>> inbounds_;
  std::vector<std::shared_ptr<Service>> services_;  // controller first
  CloseList closers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace zv::engine
