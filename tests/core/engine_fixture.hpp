// Runs an engine in this process from a configuration text, with a `recording` outbound type that
// notes its tag and always connects to one loopback port, so tests can see which outbound a rule chose.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "engine/engine.hpp"

namespace zv::test {

struct Recorder {
  std::mutex mu;
  std::vector<std::string> tags;
  void add(const std::string& t) {
    std::lock_guard lock(mu);
    tags.push_back(t);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(tags, {});
  }
};

class RunningEngine {
 public:
  // Fails the current test (and leaves `engine` empty) when the configuration does not build or start.
  RunningEngine(const std::string& config, engine::EngineTuning tuning = {});
  // With extra types: `extend` adds them to the test registries (whose `recording` notes into `recorder`).
  RunningEngine(const std::string& config, engine::EngineTuning tuning,
                const std::function<void(engine::Registries&)>& extend);
  ~RunningEngine();
  [[nodiscard]] uint16_t port(size_t inbound = 0) const;
  std::unique_ptr<engine::Engine> engine;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Registries with the standard types plus `recording` ({"port": N}).
std::shared_ptr<engine::Registries> test_registries(std::shared_ptr<Recorder> recorder);

// Builds (but does not start) an engine; the error text on failure.
Result<std::unique_ptr<engine::Engine>> build_engine(const std::string& config,
                                                     std::shared_ptr<engine::Registries> registries = nullptr,
                                                     engine::EngineTuning tuning = {});

// curl with the given arguments; output, error and status.
CommandOutput curl(std::vector<std::string> args);

}  // namespace zv::test
