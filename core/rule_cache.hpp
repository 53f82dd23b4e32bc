// The cache file as vesmark-core lets the engine use it: downloaded rule sets (and fake-IP and DNS data)
// are kept between runs, but a selector's choice, the controller's mode and a group's expanded state are
// not, because the client rebuilds those from the profile at every start.
#pragma once

#include <memory>

#include "engine/config/context.hpp"

namespace vesmark {

class RuleCache final : public zv::engine::CacheFile {
 public:
  explicit RuleCache(std::shared_ptr<zv::engine::CacheFile> inner) : inner_(std::move(inner)) {}

  zv::Status start(zv::engine::Stage stage, zv::engine::CloseList& closers) override {
    return inner_->start(stage, closers);
  }
  zv::Status close() override { return inner_->close(); }
  std::optional<zv::engine::SavedRuleSet> load_rule_set(const std::string& tag) override {
    return inner_->load_rule_set(tag);
  }
  zv::Status store_rule_set(const std::string& tag, const zv::engine::SavedRuleSet& set) override {
    return inner_->store_rule_set(tag, set);
  }

  std::vector<std::pair<std::string, std::string>> load_fake_ips() override { return inner_->load_fake_ips(); }
  zv::Status store_fake_ip(const std::string& address, const std::string& domain) override {
    return inner_->store_fake_ip(address, domain);
  }
  [[nodiscard]] bool stores_dns() const override { return inner_->stores_dns(); }
  std::vector<SavedDnsAnswer> load_dns_answers(size_t limit) override { return inner_->load_dns_answers(limit); }
  zv::Status store_dns_answers(const std::vector<SavedDnsAnswer>& answers, size_t limit) override {
    return inner_->store_dns_answers(answers, limit);
  }

  std::string load_selected(const std::string&) override { return {}; }
  zv::Status store_selected(const std::string&, const std::string&) override { return {}; }
  std::string load_mode() override { return {}; }
  zv::Status store_mode(const std::string&) override { return {}; }
  std::optional<bool> load_group_expand(const std::string&) override { return std::nullopt; }
  zv::Status store_group_expand(const std::string&, bool) override { return {}; }

  [[nodiscard]] const std::shared_ptr<zv::engine::CacheFile>& inner() const { return inner_; }

 private:
  std::shared_ptr<zv::engine::CacheFile> inner_;
};

// Puts a RuleCache in place of the engine's cache file, when the configuration enabled one.
void isolate_rule_cache(zv::engine::ServiceContext& ctx);

}  // namespace vesmark
