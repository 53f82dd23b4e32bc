// The connection guard of application policies: every routed connection, packet connection and flow
// passes it, and one whose application the live table blocks is closed at once. The block slot already
// refuses such connections while routing; the guard covers a table that changed between the rule's
// decision and the connection's start.
#pragma once

#include <functional>
#include <memory>

#include "app_policies.hpp"
#include "engine/base/connection.hpp"

namespace vesmark::app_policies {

class PolicyGuard final : public zv::engine::ConnectionTracker, public std::enable_shared_from_this<PolicyGuard> {
 public:
  explicit PolicyGuard(std::shared_ptr<PolicyState> state) : state_(std::move(state)) {}

  [[nodiscard]] bool blocked(const zv::engine::Metadata& metadata) const;

  // A blocked stream is closed and dropped (the inbound then ends the connection).
  zv::engine::StreamPtr routed_connection(zv::engine::StreamPtr conn, const zv::engine::Metadata& metadata,
                                          const zv::engine::Rule* rule,
                                          const zv::engine::Outbound& outbound) override;
  zv::engine::PacketConnPtr routed_packet_connection(zv::engine::PacketConnPtr conn,
                                                     const zv::engine::Metadata& metadata,
                                                     const zv::engine::Rule* rule,
                                                     const zv::engine::Outbound& outbound) override;
  std::unique_ptr<zv::engine::FlowTracker> routed_flow(const zv::engine::Metadata& metadata,
                                                       const zv::engine::Rule* rule,
                                                       const zv::engine::Outbound& outbound) override;

 private:
  std::shared_ptr<PolicyState> state_;
};

// Closes its flow when attached if the flow's application is blocked; counts nothing.
class PolicyFlowGuard final : public zv::engine::FlowTracker {
 public:
  PolicyFlowGuard(std::shared_ptr<const PolicyGuard> guard, zv::engine::Metadata metadata)
      : guard_(std::move(guard)), metadata_(std::move(metadata)) {}
  void attach_flow(const std::function<void()>& close_flow) override;

 private:
  std::shared_ptr<const PolicyGuard> guard_;
  zv::engine::Metadata metadata_;
};

}  // namespace vesmark::app_policies
