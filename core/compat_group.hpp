// Clash-compatible outbound groups: `clash-fallback`, `clash-url-test` and `clash-load-balance`. Clash
// subscriptions rely on these behaviours, which the engine's own groups do not reproduce. One class
// serves all three; they differ only in how the members are ordered for each new connection
// (`candidates`), and a connection tries that order until a member connects. Every group measures its
// members with periodic HTTP health checks (at most four probes at a time) and remembers failed dials,
// so broken members go to the back until a probe succeeds again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/outbound/outbound.hpp"
#include "engine/config/registry.hpp"

namespace vesmark {

// A public HTTPS endpoint that answers 204 without content.
inline constexpr std::string_view kDefaultHealthUrl = "https://www.gstatic.com/generate_204";

// Accepted statuses as inclusive ranges; empty accepts every status. Nothing when the text is invalid.
[[nodiscard]] std::optional<std::vector<std::pair<unsigned, unsigned>>> parse_expected_status(std::string_view text);
[[nodiscard]] bool status_matches(const std::vector<std::pair<unsigned, unsigned>>& ranges, unsigned status);

// The registrable domain (public suffix plus one label) of a lower-case domain name; nothing when the
// name is itself a public suffix or not a valid name.
[[nodiscard]] std::optional<std::string> registrable_domain(const std::string& domain);

struct CompatGroupOptions : zv::engine::OptionsRecord {
  std::vector<std::string> outbounds;
  std::string strategy;
  std::string hash_key;
  std::string url;
  zv::engine::Duration interval{};
  zv::engine::Duration timeout{};
  bool lazy = false;
  bool disable_udp = false;
  std::string expected_status;
  uint16_t tolerance = 0;
};

class CompatGroup final : public zv::engine::Outbound, public zv::engine::OutboundGroup {
 public:
  using Clock = std::chrono::steady_clock;
  static inline constexpr size_t kStickyLimit = 4096;
  static inline constexpr auto kStickyFor = std::chrono::minutes(10);
  static inline constexpr size_t kProbeSlots = 4;

  // Checks the options in their fixed order; the first failure is the error.
  static zv::Result<std::shared_ptr<CompatGroup>> create(zv::engine::ServiceContext& ctx, std::string type,
                                                         std::string tag, const CompatGroupOptions& options);
  ~CompatGroup() override;

  zv::Status start(zv::engine::Stage stage, zv::engine::CloseList& closers) override;
  zv::Status close() override;
  zv::engine::task<zv::Result<zv::engine::StreamPtr>> dial(zv::engine::Metadata& metadata) override;
  zv::engine::task<zv::Result<zv::engine::PacketConnPtr>> listen_packet(zv::engine::Metadata& metadata) override;
  void append_chain(std::vector<std::string>& chain) const override;
  [[nodiscard]] std::string now() const override;
  [[nodiscard]] std::vector<std::string> all() const override { return options_.outbounds; }

  // The members in the order a new connection tries them (and the group's bookkeeping for it).
  std::vector<zv::engine::Outbound*> candidates(zv::engine::Network network, const zv::engine::Metadata& metadata);

  // State seams for tests: what probes and failed dials record, and the clock.
  void record_probe(const std::string& tag, bool ok, std::chrono::milliseconds delay = {});
  void mark_failed(const std::string& tag);
  [[nodiscard]] bool failed(const std::string& tag) const;
  [[nodiscard]] size_t sticky_size() const;
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  struct Health;
  struct StickyEntry {
    std::string tag;
    Clock::time_point expires;
  };
  CompatGroup(zv::engine::ServiceContext& ctx, std::string type, std::string tag, CompatGroupOptions options,
              std::vector<std::pair<unsigned, unsigned>> expected);

  [[nodiscard]] std::string balance_key(const zv::engine::Metadata& m) const;
  zv::engine::task<void> health_loop(std::shared_ptr<Health> health);
  zv::engine::task<void> health_pass(std::shared_ptr<Health> health);
  zv::engine::task<void> probe(std::shared_ptr<Health> health, zv::engine::Outbound* member,
                               std::shared_ptr<size_t> running, zv::engine::asio::steady_timer* slot);

  zv::engine::ServiceContext& ctx_;
  CompatGroupOptions options_;
  std::vector<std::pair<unsigned, unsigned>> expected_;
  std::vector<zv::engine::Outbound*> members_;
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };

  mutable std::mutex mu_;
  std::map<std::string, bool, std::less<>> failed_;
  std::map<std::string, Clock::duration, std::less<>> delays_;
  std::map<std::string, std::string, std::less<>> selected_;
  std::unordered_map<std::string, StickyEntry> sticky_;
  uint64_t next_ = 0;
  Clock::time_point last_use_{};

  std::shared_ptr<Health> health_;
};

void register_compat_groups(zv::engine::Registries& registries);

}  // namespace vesmark
