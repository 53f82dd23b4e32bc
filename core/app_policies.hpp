// Application policies: every connection of a desktop application, recognised by the path of the process
// that owns it, is blocked, proxied or sent direct. The profile carries the policies as three slot rules
// (inbound "zorvantel-app-block", "-proxy", "-direct") that no inbound ever matches by name; the core
// moves them to the front of the rules, compiles their process-path expressions into a live table, and
// puts wrappers in their place that consult the table. The table is replaced whole through the
// controller route /app-policies while the core runs; readers load it atomically and never lock.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "engine/config/component.hpp"
#include "engine/base/connection.hpp"
#include "engine/config/context.hpp"
#include "engine/config/options.hpp"
#include "engine/route/rule.hpp"

namespace vesmark::app_policies {

// In precedence order; `inherit` is the answer for an application no policy names.
enum class Kind { block = 0, proxy = 1, direct = 2, inherit = 3 };
inline constexpr std::array<Kind, 3> kKinds = {Kind::block, Kind::proxy, Kind::direct};
inline constexpr std::string_view kSlotPrefix = "zorvantel-app-";
inline constexpr size_t kMaxPolicies = 1024;
inline constexpr size_t kMaxNameChars = 256;

[[nodiscard]] std::string_view kind_name(Kind kind);

// The process-path expression for an application name (the client builds the same ones).
[[nodiscard]] std::string app_expression(std::string_view name);

// Compiled expressions per kind, matched against process paths.
class Matchers {
 public:
  Matchers();
  ~Matchers();
  Matchers(const Matchers&) = delete;
  Matchers& operator=(const Matchers&) = delete;

  // Compiles one expression (standard syntax, `(?i)` allowed); the parser's message on failure.
  zv::Status add(Kind kind, const std::string& expression);
  // Call once after the last add.
  void build();
  // The first kind, in precedence order, with an expression matching any non-empty path.
  [[nodiscard]] Kind policy(const std::vector<std::string_view>& paths) const;

 private:
  struct List;
  std::array<std::unique_ptr<List>, 3> lists_;
};

using MatchersPtr = std::shared_ptr<const Matchers>;

// Validates and compiles a map of application name → "block" | "proxy" | "direct".
[[nodiscard]] zv::Result<MatchersPtr> compile_policies(const std::map<std::string, std::string>& policies);

// The process paths of a connection (empty without process information).
[[nodiscard]] std::vector<std::string_view> process_paths(const zv::engine::Metadata& metadata);
// The kind of a connection under a table; `inherit` without process paths.
[[nodiscard]] Kind policy_of(const Matchers& matchers, const zv::engine::Metadata& metadata);

// The live table of one engine instance. Its presence in the engine's context switches the features on.
class PolicyState {
 public:
  explicit PolicyState(MatchersPtr initial) : current_(std::move(initial)) {}
  [[nodiscard]] MatchersPtr current() const { return current_.load(std::memory_order_acquire); }
  // Puts `next` in force and returns the table it replaced.
  MatchersPtr exchange(MatchersPtr next) { return current_.exchange(std::move(next), std::memory_order_acq_rel); }
  // Serialises replacements (a swap, its close pass and a roll-back finish before the next swap).
  std::mutex update;

 private:
  std::atomic<MatchersPtr> current_;
};

// Recognises the slot rules of `route.rules`, moves them to the front in the order block, proxy, direct
// and, when there are any, places a new PolicyState in `create`'s values.
[[nodiscard]] zv::Status prepare_app_policies(zv::engine::CreateContext& create, zv::engine::Options& options);
// The policy state the engine was created with, or null.
[[nodiscard]] std::shared_ptr<PolicyState> policy_state(zv::engine::ServiceContext& ctx);
[[nodiscard]] std::shared_ptr<PolicyState> policy_state(const zv::engine::CreateContext& create);

// Stands in for a slot rule: matches when the live table gives the connection's process this kind.
class LivePolicyRule final : public zv::engine::Rule {
 public:
  LivePolicyRule(zv::engine::RulePtr wrapped, std::shared_ptr<PolicyState> state, Kind kind)
      : wrapped_(std::move(wrapped)), state_(std::move(state)), kind_(kind) {}
  [[nodiscard]] bool match(zv::engine::Metadata& metadata) const override;
  zv::engine::RuleAction& action() override { return wrapped_->action(); }
  [[nodiscard]] std::string to_string() const override;
  [[nodiscard]] std::string type() const override { return wrapped_->type(); }
  zv::Status start() override { return wrapped_->start(); }
  zv::Status close() override { return wrapped_->close(); }
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  zv::engine::RulePtr wrapped_;
  std::shared_ptr<PolicyState> state_;
  Kind kind_;
};

// What a request to /app-policies is answered.
struct Reply {
  unsigned status = 200;
  std::string body;        // with its trailing newline
  bool json = false;       // application/json, else plain text
  bool allow_put = false;  // the Allow header of a 405
};

// The checks of /app-policies that come before its body: the authorisation header's value (empty when
// missing) against the secret, then the method. The refusal, or none.
[[nodiscard]] std::optional<Reply> check_request(std::string_view secret, std::string_view authorization,
                                                 std::string_view method);
// The body's part: parse (or `body_too_long`), compile, apply with the close pass over the engine's
// tracked connections.
[[nodiscard]] Reply handle_body(PolicyState& state, zv::engine::ConnectionRegistry* connections,
                                std::string_view body, bool body_too_long);
// Both, in order.
[[nodiscard]] Reply handle_put(PolicyState& state, zv::engine::ConnectionRegistry* connections,
                               std::string_view secret, std::string_view authorization, std::string_view method,
                               std::string_view body, bool body_too_long);

// Puts `next` in force and closes the tracked connections whose policy changed or is block; the number
// closed.
size_t apply_policies(PolicyState& state, zv::engine::ConnectionRegistry* connections, MatchersPtr next);

// The engine's controller constructor for this program: without policy slots the engine's own
// controller; with them a front server on the configured address that serves /app-policies and passes
// every other route to the engine's controller on an internal loopback port.
[[nodiscard]] zv::Result<std::shared_ptr<zv::engine::Service>> new_policy_controller(
    zv::engine::ServiceContext& ctx, const zv::engine::ClashApiOptions& options);

}  // namespace vesmark::app_policies
