#include "engine/route/matchers.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

namespace zv::engine {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}
}  // namespace

void DomainMatcher::add_exact(std::string_view d) { exact_.insert(lower(d)); }

void DomainMatcher::add_suffix(std::string_view s) {
  std::string l = lower(s);
  if (!l.empty() && l.front() == '.') {
    sub_.insert(l.substr(1));
  } else {
    suffix_.insert(std::move(l));
  }
}

void DomainMatcher::add_keyword(std::string_view k) { keywords_.push_back(lower(k)); }

bool DomainMatcher::match(std::string_view d) const {
  if (d.empty()) return false;
  if (exact_.find(d) != exact_.end() || suffix_.find(d) != suffix_.end()) return true;
  if (!suffix_.empty() || !sub_.empty()) {
    for (size_t i = d.find('.'); i != std::string_view::npos; i = d.find('.', i + 1)) {
      std::string_view rest = d.substr(i + 1);
      if (suffix_.find(rest) != suffix_.end() || sub_.find(rest) != sub_.end()) return true;
    }
  }
  for (const auto& k : keywords_) {
    if (d.find(k) != std::string_view::npos) return true;
  }
  return false;
}

Status AdGuardMatcher::add(std::string_view line) {
  std::string_view rest = line;
  bool allow = rest.starts_with("@@");
  if (allow) rest.remove_prefix(2);
  bool with_subdomains = rest.starts_with("||");
  if (with_subdomains) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("|")) {
    rest.remove_prefix(1);
  } else {
    return fail(fmt::format("unsupported AdGuard rule \"{}\"", line));
  }
  if (rest.ends_with("^")) rest.remove_suffix(1);
  bool name_ok = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
  });
  if (!name_ok) return fail(fmt::format("unsupported AdGuard rule \"{}\"", line));
  DomainMatcher& m = allow ? allow_ : block_;
  if (with_subdomains) {
    m.add_suffix(rest);
  } else {
    m.add_exact(rest);
  }
  return {};
}

bool AdGuardMatcher::match(std::string_view domain) const {
  if (!allow_.empty() && allow_.match(domain)) return false;
  return !block_.empty() && block_.match(domain);
}

Status IpSet::add_cidr(std::string_view text) {
  std::string_view addr = text;
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    auto p = text.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    if (ec != std::errc() || ptr != p.data() + p.size()) return fail(fmt::format("invalid CIDR \"{}\"", text));
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(addr), ec);
  if (ec) return fail(fmt::format("invalid CIDR \"{}\"", text));
  a = unmap(a);
  if (a.is_v4()) {
    if (bits < 0) bits = 32;
    if (bits > 32) return fail(fmt::format("invalid CIDR \"{}\"", text));
    uint32_t v = a.to_v4().to_uint();
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    v4_.emplace_back(v & mask, (v & mask) | ~mask);
  } else {
    if (bits < 0) bits = 128;
    if (bits > 128) return fail(fmt::format("invalid CIDR \"{}\"", text));
    U128 v = 0;
    for (auto b : a.to_v6().to_bytes()) v = (v << 8) | b;
    U128 mask = bits == 0 ? 0 : ~U128{0} << (128 - bits);
    v6_.emplace_back(v & mask, (v & mask) | ~mask);
  }
  return {};
}

void IpSet::add_range(const ip_address& f, const ip_address& l) {
  if (f.is_v4() && l.is_v4()) {
    v4_.emplace_back(f.to_v4().to_uint(), l.to_v4().to_uint());
  } else if (f.is_v6() && l.is_v6()) {
    U128 a = 0, b = 0;
    for (auto x : f.to_v6().to_bytes()) a = (a << 8) | x;
    for (auto x : l.to_v6().to_bytes()) b = (b << 8) | x;
    v6_.emplace_back(a, b);
  }
}

namespace {
template <class V>
void merge(V& v) {
  std::sort(v.begin(), v.end());
  V out;
  for (const auto& r : v) {
    if (!out.empty() && (r.first <= out.back().second || r.first - 1 == out.back().second)) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  v.swap(out);
}
template <class V, class T>
bool search(const V& v, T x) {
  auto it = std::upper_bound(v.begin(), v.end(), x, [](T value, const auto& r) { return value < r.first; });
  if (it == v.begin()) return false;
  --it;
  return x <= it->second;
}
}  // namespace

void IpSet::build() {
  merge(v4_);
  merge(v6_);
}

bool IpSet::contains(const ip_address& raw) const {
  ip_address a = unmap(raw);
  if (a.is_v4()) return search(v4_, a.to_v4().to_uint());
  U128 v = 0;
  for (auto b : a.to_v6().to_bytes()) v = (v << 8) | b;
  return search(v6_, v);
}

bool is_private_address(const ip_address& raw) {
  static const IpSet set = [] {
    IpSet s;
    for (const char* c : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                          "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32",
                          "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"}) {
      (void)s.add_cidr(c);
    }
    s.build();
    return s;
  }();
  return set.contains(raw);
}

namespace {
std::atomic<bool> simulated_out_of_memory{false};
}  // namespace

struct RegexSet::Impl {
  explicit Impl(const RE2::Options& o) : options(o), set(o, RE2::UNANCHORED) {}
  RE2::Options options;
  RE2::Set set;
  bool compiled = false;  // false: too large for the set's memory, so only tried one by one
  std::vector<std::string> patterns;
  // The expressions one by one, compiled on the first pass that could not answer.
  mutable std::once_flag singles_built;
  mutable std::vector<std::unique_ptr<RE2>> singles;

  bool match_each(std::string_view text) const {
    std::call_once(singles_built, [this] {
      for (const auto& p : patterns) singles.push_back(std::make_unique<RE2>(p, options));
    });
    return std::any_of(singles.begin(), singles.end(),
                       [&](const auto& re) { return re->ok() && RE2::PartialMatch(text, *re); });
  }
};

RegexSet::RegexSet() = default;
RegexSet::~RegexSet() = default;
RegexSet::RegexSet(RegexSet&&) noexcept = default;

Status RegexSet::add(const std::string& pattern) {
  if (!set_) {
    RE2::Options o;
    o.set_log_errors(false);
    set_ = std::make_unique<Impl>(o);
  }
  std::string err;
  if (set_->set.Add(pattern, &err) < 0) return fail(fmt::format("invalid regular expression \"{}\": {}", pattern, err));
  set_->patterns.push_back(pattern);
  ++count_;
  return {};
}

Status RegexSet::build() {
  // A set whose automaton does not fit its memory still answers, by the expressions one by one:
  // refusing it would refuse rules that each compile fine.
  if (set_) set_->compiled = set_->set.Compile();
  return {};
}

bool RegexSet::match(std::string_view text) const {
  if (!set_) return false;
  if (!set_->compiled) return set_->match_each(text);
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  bool hit = set_->set.Match(text, nullptr, &info);
  if (simulated_out_of_memory.load(std::memory_order_relaxed)) {
    hit = false;
    info.kind = RE2::Set::kOutOfMemory;
  }
  if (hit) return true;
  // A pass that gave up says nothing about the text; "no match" would quietly disable the rule.
  if (info.kind == RE2::Set::kNoError) return false;
  return set_->match_each(text);
}

void RegexSet::simulate_out_of_memory(bool on) { simulated_out_of_memory = on; }

Status PortSet::add_range(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail(fmt::format("invalid port range \"{}\"", text));
  auto parse = [](std::string_view s, int fallback, int& out) {
    if (s.empty()) {
      out = fallback;
      return true;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0 && out <= 65535;
  };
  int lo = 0, hi = 0;
  if (!parse(text.substr(0, colon), 0, lo) || !parse(text.substr(colon + 1), 65535, hi) || lo > hi ||
      (colon == 0 && colon + 1 == text.size())) {
    return fail(fmt::format("invalid port range \"{}\"", text));
  }
  ranges_.emplace_back(static_cast<uint16_t>(lo), static_cast<uint16_t>(hi));
  return {};
}

bool PortSet::contains(uint16_t port) const {
  for (const auto& [lo, hi] : ranges_) {
    if (port >= lo && port <= hi) return true;
  }
  return false;
}

}  // namespace zv::engine
