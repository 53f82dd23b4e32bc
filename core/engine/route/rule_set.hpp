// Rule sets: lists of condition-only rules that route (and DNS) rules name by tag. A set comes inline
// in the configuration, from a local file, or from a URL; files are either the JSON source document
// {"version": N, "rules": [...]} or our compiled form, which starts with the bytes "SRS".
//
// Compiled form (all counts and numbers are unsigned LEB128 varints, strings are a length and bytes):
//   "SRS", format version byte (1), source version, rule count, rules
//   rule    = kind byte: 0 default (items up to the end byte 0xFF) | 1 logical (mode byte 0 and / 1 or,
//             invert byte, rule count, rules)
//   item    = item byte, then a string list, a number list or one flag byte
// Every count is checked against the bytes left before anything is allocated, and nesting is bounded,
// so a hostile file costs at most a small multiple of its own size.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/component.hpp"
#include "engine/config/options.hpp"
#include "engine/route/rule.hpp"

namespace zv::engine {

class ServiceContext;

// Largest rule-set file, download or cached copy accepted.
inline constexpr size_t kMaxRuleSetBytes = 8 * 1024 * 1024;
inline constexpr int64_t kMaxRuleSetVersion = 3;
inline constexpr std::string_view kRuleSetTooLarge = "rule set too large";

struct RuleSetDocument {
  int64_t version = 1;
  std::vector<RuleOptions> rules;
};

[[nodiscard]] inline bool is_compiled_rule_set(std::string_view data) { return data.starts_with("SRS"); }

// The JSON source document (comments allowed, a leading byte-order mark ignored).
[[nodiscard]] Result<RuleSetDocument> decode_source_rule_set(std::string_view text);
// The source document of a set; fails for AdGuard lines, which the source form cannot express.
[[nodiscard]] Result<ordered_json> encode_source_rule_set(const RuleSetDocument& doc);
[[nodiscard]] Result<RuleSetDocument> read_compiled_rule_set(std::string_view data);
[[nodiscard]] std::string write_compiled_rule_set(const RuleSetDocument& doc);
// Either form, by `format` ("source", "binary", or empty to go by the "SRS" magic).
[[nodiscard]] Result<RuleSetDocument> decode_rule_set(std::string_view data, std::string_view format);
// True when the rule or any rule nested in it carries AdGuard lines.
[[nodiscard]] bool has_adguard_rules(const RuleOptions& rule);

// Fetches a URL over HTTP/1.1 (or HTTPS) through a dial function, following up to five redirects;
// used for remote rule sets.
struct HttpFetchResult {
  int status = 0;
  std::string body;
  std::string etag;
  std::string location;  // of a redirect
};
using StreamDial = std::function<task<Result<StreamPtr>>(const Destination& to)>;
task<Result<HttpFetchResult>> http_fetch(const std::string& url, const StreamDial& dial, const std::string& etag,
                                         size_t body_limit, std::chrono::nanoseconds timeout);

// The sets of `route.rule_set`. Inline and local sets are built with the engine; remote sets load at
// start, from the cache file when it holds a copy, otherwise by downloading, and are then refreshed
// every `update_interval` (a day by default) in the background.
class RuleSetManager final : public Lifecycle, public RuleSetLookup, public std::enable_shared_from_this<RuleSetManager> {
 public:
  static Result<std::shared_ptr<RuleSetManager>> create(ServiceContext& ctx, const std::vector<RuleSetOptions>& options);
  [[nodiscard]] std::shared_ptr<RuleSet> find_rule_set(std::string_view tag) const override;
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;
  // Downloads a remote set now and stores it in the cache file (the update timer's step).
  task<Status> update(const std::string& tag);

  ~RuleSetManager() override;

 private:
  struct Remote;
  explicit RuleSetManager(ServiceContext& ctx) : ctx_(ctx) {}
  Status start_remote(Remote& r);
  task<Status> download(Remote& r);
  task<void> update_loop(std::shared_ptr<Remote> r, std::chrono::nanoseconds first_wait);
  ServiceContext& ctx_;
  std::map<std::string, std::shared_ptr<RuleSet>, std::less<>> sets_;
  std::vector<std::shared_ptr<Remote>> remotes_;
  std::atomic<bool> closed_{false};
};

}  // namespace zv::engine
