// Set lookups for rules with many entries: domains by suffix at label boundaries (hash sets of exact
// names, suffixes and subdomain-only suffixes, so a name costs one probe per label whatever the rule
// size), addresses by binary search over merged sorted ranges.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "engine/base/net.hpp"

namespace zv::engine {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class DomainMatcher {
 public:
  void add_exact(std::string_view domain);
  // "example.com" matches it and its subdomains; ".example.com" only its subdomains.
  void add_suffix(std::string_view suffix);
  void add_keyword(std::string_view keyword);
  [[nodiscard]] bool empty() const { return exact_.empty() && suffix_.empty() && sub_.empty() && keywords_.empty(); }
  [[nodiscard]] bool match(std::string_view domain) const;

 private:
  StringSet exact_, suffix_, sub_;
  std::vector<std::string> keywords_;
};

// AdGuard DNS filter lines of the domain forms: "||example.org^" (the name and its subdomains),
// "|example.org^" (the name alone), each optionally prefixed "@@" for an exception that wins over every
// blocking line. Other filter syntax is refused rather than matched wrongly.
class AdGuardMatcher {
 public:
  Status add(std::string_view line);
  [[nodiscard]] bool empty() const { return block_.empty() && allow_.empty(); }
  [[nodiscard]] bool match(std::string_view domain) const;

 private:
  DomainMatcher block_, allow_;
};

class IpSet {
 public:
  // "10.0.0.0/8", "2001:db8::/32" or a bare address.
  Status add_cidr(std::string_view text);
  void add_range(const ip_address& first, const ip_address& last);
  // Sorts and merges; call once after adding.
  void build();
  [[nodiscard]] bool empty() const { return v4_.empty() && v6_.empty(); }
  [[nodiscard]] bool contains(const ip_address& a) const;

 private:
  using U128 = unsigned __int128;
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

[[nodiscard]] bool is_private_address(const ip_address& a);

// Several RE2 expressions tested in one pass (unanchored search). When the pass cannot answer (its
// automaton ran out of memory), the expressions are tried one by one instead.
class RegexSet {
 public:
  RegexSet();
  ~RegexSet();
  RegexSet(RegexSet&&) noexcept;
  Status add(const std::string& pattern);
  Status build();
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] bool match(std::string_view text) const;
  // For tests: every pass answers as if out of memory. The RE2 built here keeps a compiled set within
  // its memory, but other versions of it do give up on large sets.
  static void simulate_out_of_memory(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> set_;
  size_t count_ = 0;
};

// Ports and port ranges ("1000:2000", ":3000", "4000:").
class PortSet {
 public:
  Status add_range(std::string_view text);
  void add(uint16_t port) { ranges_.emplace_back(port, port); }
  [[nodiscard]] bool empty() const { return ranges_.empty(); }
  [[nodiscard]] bool contains(uint16_t port) const;

 private:
  std::vector<std::pair<uint16_t, uint16_t>> ranges_;
};

}  // namespace zv::engine
