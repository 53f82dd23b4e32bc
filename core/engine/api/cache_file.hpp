// The cache file (`experimental.cache_file`): one SQLite database holding downloaded rule sets and what
// groups and the controller remember between runs. Every statement binds its values; nothing from a
// configuration or a download is ever part of the SQL text. The file is opened at the first start stage,
// so `check` never creates it.
#pragma once

#include <mutex>
#include <string>

#include "engine/config/context.hpp"

struct sqlite3;

namespace zv::engine {

class SqliteCacheFile final : public CacheFile {
 public:
  explicit SqliteCacheFile(CacheFileOptions options);
  ~SqliteCacheFile() override;
  SqliteCacheFile(const SqliteCacheFile&) = delete;
  SqliteCacheFile& operator=(const SqliteCacheFile&) = delete;

  // Opens (creating it owner-only when missing) and prepares the tables; idempotent.
  Status open();
  [[nodiscard]] const std::string& path() const { return path_; }

  Status start(Stage stage, CloseList& closers) override;
  Status close() override;

  std::optional<SavedRuleSet> load_rule_set(const std::string& tag) override;
  Status store_rule_set(const std::string& tag, const SavedRuleSet& set) override;
  std::string load_selected(const std::string& group) override;
  Status store_selected(const std::string& group, const std::string& selected) override;
  std::string load_mode() override;
  Status store_mode(const std::string& mode) override;
  std::optional<bool> load_group_expand(const std::string& group) override;
  Status store_group_expand(const std::string& group, bool expand) override;
  // Kept only with `store_fakeip`.
  std::vector<std::pair<std::string, std::string>> load_fake_ips() override;
  Status store_fake_ip(const std::string& address, const std::string& domain) override;
  // Kept only with `store_dns`.
  [[nodiscard]] bool stores_dns() const override { return store_dns_; }
  std::vector<SavedDnsAnswer> load_dns_answers(size_t limit) override;
  Status store_dns_answers(const std::vector<SavedDnsAnswer>& answers, size_t limit) override;

 private:
  Status exec(const char* sql);
  std::string path_;
  bool store_fakeip_ = false;
  bool store_dns_ = false;
  std::mutex mu_;
  ::sqlite3* db_ = nullptr;
};

}  // namespace zv::engine
