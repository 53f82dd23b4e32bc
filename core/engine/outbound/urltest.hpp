// The `urltest` group: it measures its members with URL tests and sends connections through the fastest.
// Tests run only while the group is in use: the first connection through it starts a round of tests, a
// round follows every `interval`, and the rounds stop once nothing used the group for `idle_timeout`.
// Results go to the engine's shared delay history, so the controller shows them and its own delay tests
// count for the choice too. The choice moves only when another member is faster by more than `tolerance`
// milliseconds, or when the current member failed its last test.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/config/component.hpp"
#include "engine/config/options.hpp"
#include "engine/outbound/outbound.hpp"

namespace zv::engine {

class DelayHistory;

struct UrlTestOptions : OptionsRecord {
  std::vector<std::string> outbounds;
  std::string url = "https://www.gstatic.com/generate_204";
  Duration interval = std::chrono::minutes(3);
  uint16_t tolerance = 50;  // milliseconds
  Duration idle_timeout = std::chrono::minutes(30);
  bool interrupt_exist_connections = false;
};

class UrlTestOutbound final : public Outbound, public OutboundGroup {
 public:
  UrlTestOutbound(ServiceContext& ctx, std::string tag, UrlTestOptions options);
  ~UrlTestOutbound() override;
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;
  task<Result<StreamPtr>> dial(Metadata& metadata) override;
  task<Result<PacketConnPtr>> listen_packet(Metadata& metadata) override;
  void append_chain(std::vector<std::string>& chain) const override;
  [[nodiscard]] std::string now() const override;
  [[nodiscard]] std::vector<std::string> all() const override { return options_.outbounds; }
  // Picks the member again from the latest results (after delay tests the controller ran).
  void results_changed() override { reselect(); }

  // Whether a round of tests is scheduled (the group was used within the idle time).
  [[nodiscard]] bool testing() const;

 private:
  struct State;
  [[nodiscard]] Outbound* selected() const;
  // Notes a use; starts the rounds when they had stopped.
  void touch();
  void reselect();
  task<void> loop(std::shared_ptr<State> st);

  ServiceContext& ctx_;
  UrlTestOptions options_;
  std::shared_ptr<DelayHistory> history_;
  std::vector<Outbound*> members_;
  std::shared_ptr<State> state_;
};

void register_urltest_outbound(Registries& r);

}  // namespace zv::engine
