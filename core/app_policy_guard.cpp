/*
 * Asks the live policy table for a verdict on each routed connection and closes what it blocks.
 * Streams and packet connections are judged when they are routed, flows only later, when their
 * close callback is attached.
 */
#include "app_policy_guard.hpp"

namespace vesmark::app_policies {

namespace engine = zv::engine;

bool PolicyGuard::blocked(const engine::Metadata& metadata) const {
  auto paths = process_paths(metadata);
  // A connection with no known process path is let through. The table is fetched anew on each
  // call, so a changed policy counts at once.
  return !paths.empty() && state_->current()->policy(paths) == Kind::block;
}

engine::StreamPtr PolicyGuard::routed_connection(engine::StreamPtr conn, const engine::Metadata& metadata,
                                                 const engine::Rule*, const engine::Outbound&) {
  if (!conn || !blocked(metadata)) return conn;
  conn->close();
  return nullptr;
}

engine::PacketConnPtr PolicyGuard::routed_packet_connection(engine::PacketConnPtr conn,
                                                            const engine::Metadata& metadata, const engine::Rule*,
                                                            const engine::Outbound&) {
  if (!conn || !blocked(metadata)) return conn;
  conn->close();
  return nullptr;
}

std::unique_ptr<engine::FlowTracker> PolicyGuard::routed_flow(const engine::Metadata& metadata, const engine::Rule*,
                                                              const engine::Outbound&) {
  // Throws std::bad_weak_ptr unless a shared_ptr owns this guard; the tracker's share keeps it
  // alive.
  return std::make_unique<PolicyFlowGuard>(shared_from_this(), metadata);
}

void PolicyFlowGuard::attach_flow(const std::function<void()>& close_flow) {
  if (close_flow && guard_->blocked(metadata_)) close_flow();
}

}  // namespace vesmark::app_policies
