// Per-application routing policies (block, proxy, direct). They live in the settings store under
// "appPolicies", in the active profile as three slot rules at the front of route.rules (which the core
// recognises by their inbound names), and, while connected, in the running core through its controller
// route /app-policies. A change is applied to all three or to none: a failed step rolls the earlier ones
// back, and when even that fails the core is stopped so that it cannot go on with a table nobody has.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"
#include "src/state/network_commands.hpp"
#include "src/state/settings_store.hpp"

namespace app_policies {

using PolicyMap = std::map<std::string, std::string>;  // application name → "block" | "proxy" | "direct"

inline constexpr std::size_t kMaxNameChars = 256;
inline constexpr std::size_t kMaxEntries = 1024;
inline constexpr std::size_t kMaxMapBytes = 256u << 10;
inline constexpr std::size_t kMaxProfileBytes = 8u << 20;
inline constexpr std::string_view kSlotPrefix = "zorvantel-app-";

// Stops the running core while keeping the TUN kill switch armed.
class CoreStopper {
 public:
  virtual ~CoreStopper() = default;
  // Called with the Core lock held; its outcome is not reported.
  virtual void stop_keeping_guard(Core& core) = 0;
};

// The connection lifecycle's full stop, without releasing the kill switch.
class GuardKeepingStopper : public CoreStopper {
 public:
  explicit GuardKeepingStopper(TunGuard& guard) : guard_(guard) {}
  void stop_keeping_guard(Core& core) override;

 private:
  TunGuard& guard_;
};

[[nodiscard]] bool valid_name(std::string_view name);
[[nodiscard]] zv::Status validate(const PolicyMap& map);
// The process-path expression the core builds for the same name.
[[nodiscard]] std::string app_regex(std::string_view name);
// The profile with fresh slot rules at the front of route.rules and old ones removed, compact and
// sorted.
[[nodiscard]] zv::Result<std::string> update_config(std::string_view profile, const PolicyMap& map);
// PUT /app-policies to the running core; the number of connections it closed.
[[nodiscard]] zv::Result<std::uint64_t> apply_runtime(const tray_speed::Endpoint& endpoint, const PolicyMap& map);

// The command's body with the Core lock held: {"policies","applied","closed"}.
[[nodiscard]] zv::Result<zv::ordered_json> set_policy(Core& core, SettingsStore& store, CoreStopper& stopper,
                                                      const std::string& app, const std::string& policy);

// IPC set_application_policy {app, policy}: waits for the Core lock.
[[nodiscard]] zv::Result<zv::ordered_json> set_application_policy(Guarded<Core>& core, SettingsStore& store,
                                                                  CoreStopper& stopper, const std::string& app,
                                                                  const std::string& policy);

}  // namespace app_policies
