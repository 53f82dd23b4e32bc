/*
 * Reads and writes rule sets in a JSON source form and a compact compiled form, builds matchable
 * rules from them, and keeps remote sets up to date. Bytes pass through decode_rule_set into a
 * RuleSetDocument, and RuleSet::load turns that into rules and publishes them in one atomic step.
 * RuleSetManager registers its sets in create, so rules can refer to remote ones before they have
 * content. start then fills each remote set from the cache or by download and leaves an
 * update_loop running for it until close.
 */
#include "engine/route/rule_set.hpp"

// GCC 12 at -O2 pairs Asio's coroutine-frame operator new (aligned_alloc) with its matching operator
// delete and wrongly reports them as mismatched (-Wmismatched-new-delete); the frames are freed correctly.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <future>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "engine/config/context.hpp"
#include "engine/base/stream.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

// Bounds the recursion of read_compiled_rule. Top-level rules have depth 0, so depth 32 is still
// read and depth 33 is refused. Without a bound, a file could nest rules for a few bytes each
// until the stack ran out.
constexpr int kMaxDepth = 32;
constexpr uint8_t kFormatVersion = 1;
// Ends the item list of a default rule, so no Item may take this value.
constexpr uint8_t kEnd = 0xFF;
// The memory the decoded rules of one set may take. A rule without conditions is two bytes in a
// compiled file but a whole rule in memory, so the file size alone does not bound a set.
constexpr size_t kMaxRuleSetMemory = 64 * 1024 * 1024;
constexpr const char* kExpandsTooFar = "rules take more than 64 MiB once decoded";

// Item bytes of a default rule in the compiled form.
enum Item : uint8_t {
  // These numbers are stored in compiled files. Changing or reusing one would make existing files
  // fail or be read as a different condition, so a new condition needs a new number.
  kNetwork = 1,
  kProtocol = 2,
  kDomain = 3,
  kDomainSuffix = 4,
  kDomainKeyword = 5,
  kDomainRegex = 6,
  kIpCidr = 7,
  kSourceIpCidr = 8,
  kPortRange = 9,
  kSourcePortRange = 10,
  kProcessName = 11,
  kProcessPath = 12,
  kProcessPathRegex = 13,
  kAdGuardDomain = 14,
  kPort = 20,
  kSourcePort = 21,
  kUserId = 22,
  kIpVersion = 23,
  kQueryType = 24,
  kIpIsPrivate = 30,
  kSourceIpIsPrivate = 31,
  kInvert = 32,
};

// The string-list members of a rule, in the order the source document writes them.
struct StringItem {
  // The member pointer lets the writer, the reader, the JSON encoder, footprint and mergeable
  // share one table. A row added to kStringItems is handled by all of them.
  Item item;
  const char* name;
  std::vector<std::string> RuleOptions::*member;
};
constexpr StringItem kStringItems[] = {
    {kNetwork, "network", &RuleOptions::network},
    {kProtocol, "protocol", &RuleOptions::protocol},
    {kDomain, "domain", &RuleOptions::domain},
    {kDomainSuffix, "domain_suffix", &RuleOptions::domain_suffix},
    {kDomainKeyword, "domain_keyword", &RuleOptions::domain_keyword},
    {kDomainRegex, "domain_regex", &RuleOptions::domain_regex},
    {kIpCidr, "ip_cidr", &RuleOptions::ip_cidr},
    {kSourceIpCidr, "source_ip_cidr", &RuleOptions::source_ip_cidr},
    {kPortRange, "port_range", &RuleOptions::port_range},
    {kSourcePortRange, "source_port_range", &RuleOptions::source_port_range},
    {kProcessName, "process_name", &RuleOptions::process_name},
    {kProcessPath, "process_path", &RuleOptions::process_path},
    {kProcessPathRegex, "process_path_regex", &RuleOptions::process_path_regex},
    {kAdGuardDomain, "adguard_domain", &RuleOptions::adguard_domain},
};

struct NumberItem {
  Item item;
  const char* name;
  std::vector<int64_t> RuleOptions::*member;
  // Largest value the reader accepts. The writer does not check it.
  uint64_t max;
};
constexpr NumberItem kNumberItems[] = {
    {kPort, "port", &RuleOptions::port, 65535},
    {kSourcePort, "source_port", &RuleOptions::source_port, 65535},
    {kUserId, "user_id", &RuleOptions::user_id, 0xFFFFFFFFULL},
    {kIpVersion, "ip_version", &RuleOptions::ip_version, 6},
};

// ---- compiled form: writer ----

void put_varint(std::string& out, uint64_t v) {
  // Writes seven bits per byte, lowest first, with the high bit set while more follow. For 300 the
  // low seven bits are 44, stored as 0xAC, and the rest is 2, stored as 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_string(std::string& out, std::string_view s) {
  // The length goes first because the text may hold any byte, so no end mark could be told from
  // content.
  put_varint(out, s.size());
  out.append(s);
}

// The layout must stay in step with read_compiled_rule, which has no other description of it. A
// logical rule is its kind, mode, invert flag, a count and the nested rules. A default rule is its
// kind and then items up to kEnd. Actions are not written, nor are conditions outside the tables
// and the few items below, such as inbound.
void write_rule(std::string& out, const RuleOptions& r) {
  if (r.logical) {
    out.push_back(1);
    out.push_back(r.mode == "or" ? 1 : 0);
    out.push_back(r.invert ? 1 : 0);
    put_varint(out, r.rules.size());
    for (const auto& sub : r.rules) write_rule(out, sub);
    return;
  }
  out.push_back(0);
  for (const auto& s : kStringItems) {
    const auto& v = r.*s.member;
    // Absent conditions take no space, so a default rule without conditions is just its kind byte
    // and kEnd.
    if (v.empty()) continue;
    out.push_back(static_cast<char>(s.item));
    put_varint(out, v.size());
    for (const auto& x : v) put_string(out, x);
  }
  for (const auto& n : kNumberItems) {
    const auto& v = r.*n.member;
    if (v.empty()) continue;
    out.push_back(static_cast<char>(n.item));
    put_varint(out, v.size());
    for (auto x : v) put_varint(out, static_cast<uint64_t>(x));
  }
  if (!r.query_type.empty()) {
    out.push_back(static_cast<char>(kQueryType));
    put_varint(out, r.query_type.size());
    for (auto q : r.query_type) put_varint(out, q);
  }
  auto flag = [&](Item item, bool v) {
    out.push_back(static_cast<char>(item));
    out.push_back(v ? 1 : 0);
  };
  // Written whenever the option is present, even as false, because a present false and an absent
  // option are different values after reading. invert has no absent state and is written only when
  // true.
  if (r.ip_is_private) flag(kIpIsPrivate, *r.ip_is_private);
  if (r.source_ip_is_private) flag(kSourceIpIsPrivate, *r.source_ip_is_private);
  if (r.invert) flag(kInvert, true);
  out.push_back(static_cast<char>(kEnd));
}

// ---- compiled form: reader ----

class Reader {
 public:
  // Keeps a view, so the data must outlive the reader. Strings are copied out and do not depend on
  // it. Errors are thrown as Failure, which spares the nested read functions a check after each
  // call; read_compiled_rule_set turns them into a Result.
  explicit Reader(std::string_view data) : data_(data) {}
  [[nodiscard]] size_t left() const { return data_.size() - pos_; }
  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }

  uint8_t byte() {
    if (pos_ >= data_.size()) throw Failure("unexpected end of data");
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint64_t varint() {
    uint64_t v = 0;
    // Ten bytes at most: nine carry 63 bits, so the tenth, at shift 63, has room for a single bit.
    // A larger tenth byte would overflow 64 bits or continue the number, and both are refused.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = byte();
      if (shift == 63 && b > 1) break;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw Failure("invalid number");
  }
  // A count of elements that take at least `min_size` bytes each: never more than the data can hold.
  size_t count(size_t min_size) {
    uint64_t n = varint();
    // Dividing what is left avoids the overflow that multiplying n could cause. With nine bytes
    // left and a minimum of two, a count of 4 passes and 5 fails, before a loop or an allocation
    // relies on it.
    if (n > left() / min_size) throw Failure("count exceeds the data");
    return static_cast<size_t>(n);
  }
  std::string string() {
    size_t n = count(1);
    // Charged before the copy is made, and with the size of the string object, since an empty text
    // takes one byte in the file but a whole object in memory.
    charge(sizeof(std::string) + n);
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  bool flag() {
    uint8_t b = byte();
    if (b > 1) throw Failure("invalid flag");
    return b == 1;
  }
  // Counts memory the decoded rules take against the set's allowance.
  void charge(size_t bytes) {
    // Tested before subtracting, as the unsigned allowance would otherwise wrap around to a huge
    // value. The allowance belongs to the reader and so covers all rules of a set together.
    if (bytes > allowance_) throw Failure(kExpandsTooFar);
    allowance_ -= bytes;
  }

  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t allowance_ = kMaxRuleSetMemory;
};

// Reads one rule, with its nested rules, in the layout write_rule produces. Anything unexpected
// throws, so a rule is returned only when it was read completely.
RuleOptions read_compiled_rule(Reader& in, int depth) {
  if (depth > kMaxDepth) throw Reader::Failure("logical rules nested too deeply");
  in.charge(sizeof(RuleOptions));
  RuleOptions r;
  uint8_t kind = in.byte();
  if (kind == 1) {
    r.logical = true;
    uint8_t mode = in.byte();
    if (mode > 1) throw Reader::Failure(fmt::format("unknown logical mode {}", mode));
    r.mode = mode == 0 ? "and" : "or";
    r.invert = in.flag();
    // The shortest rule, a default one without conditions, has two bytes, hence the minimum of 2.
    size_t n = in.count(2);
    if (n == 0) throw Reader::Failure("logical rule without rules");
    for (size_t i = 0; i < n; ++i) r.rules.push_back(read_compiled_rule(in, depth + 1));
    return r;
  }
  if (kind != 0) throw Reader::Failure(fmt::format("unknown rule kind {}", kind));
  // One entry for each possible byte value, so any item can serve as the index. A repeated item
  // would otherwise append to its list or overwrite an earlier flag.
  std::vector<bool> seen(256, false);
  for (;;) {
    uint8_t item = in.byte();
    if (item == kEnd) break;
    if (seen[item]) throw Reader::Failure(fmt::format("repeated item {}", item));
    seen[item] = true;
    if (auto s = std::find_if(std::begin(kStringItems), std::end(kStringItems), [&](const auto& x) { return x.item == item; });
        s != std::end(kStringItems)) {
      auto& v = r.*s->member;
      size_t n = in.count(1);
      for (size_t i = 0; i < n; ++i) v.push_back(in.string());
      continue;
    }
    if (auto s = std::find_if(std::begin(kNumberItems), std::end(kNumberItems), [&](const auto& x) { return x.item == item; });
        s != std::end(kNumberItems)) {
      auto& v = r.*s->member;
      size_t n = in.count(1);
      for (size_t i = 0; i < n; ++i) {
        // A small number takes one byte in the file and eight in memory, so the count check alone
        // would not bound the growth.
        in.charge(sizeof(int64_t));
        uint64_t x = in.varint();
        if (x > s->max) throw Reader::Failure(fmt::format("{} out of range: {}", s->name, x));
        v.push_back(static_cast<int64_t>(x));
      }
      continue;
    }
    switch (item) {
      case kQueryType: {
        size_t n = in.count(1);
        for (size_t i = 0; i < n; ++i) {
          in.charge(sizeof(uint16_t));
          uint64_t x = in.varint();
          if (x > 65535) throw Reader::Failure(fmt::format("query_type out of range: {}", x));
          r.query_type.push_back(static_cast<uint16_t>(x));
        }
        break;
      }
      case kIpIsPrivate:
        r.ip_is_private = in.flag();
        break;
      case kSourceIpIsPrivate:
        r.source_ip_is_private = in.flag();
        break;
      case kInvert:
        r.invert = in.flag();
        break;
      default:
        // An unknown item cannot be skipped, because items do not store their length in bytes and
        // the start of the next one would not be known.
        throw Reader::Failure(fmt::format("unknown item {}", item));
    }
  }
  return r;
}

// ---- source form: encoder ----

Result<ordered_json> encode_rule(const RuleOptions& r) {
  // Produces the JSON members for one rule in table order. Logical rules call this for each nested
  // rule and pass on the first error, so one rule that cannot be expressed makes the whole
  // encoding fail.
  ordered_json j;
  if (r.logical) {
    j["type"] = "logical";
    j["mode"] = r.mode;
    ordered_json list = ordered_json::array();
    for (const auto& sub : r.rules) {
      auto e = encode_rule(sub);
      if (!e) return e;
      list.push_back(std::move(*e));
    }
    j["rules"] = std::move(list);
    if (r.invert) j["invert"] = true;
    return j;
  }
  if (!r.adguard_domain.empty()) return fail("compiled AdGuard rules cannot be imported losslessly");
  for (const auto& s : kStringItems) {
    if (!(r.*s.member).empty()) j[s.name] = r.*s.member;
  }
  if (r.ip_is_private) j["ip_is_private"] = *r.ip_is_private;
  if (r.source_ip_is_private) j["source_ip_is_private"] = *r.source_ip_is_private;
  for (const auto& n : kNumberItems) {
    if (!(r.*n.member).empty()) j[n.name] = r.*n.member;
  }
  if (!r.query_type.empty()) j["query_type"] = r.query_type;
  if (r.invert) j["invert"] = true;
  // A JSON value that was never assigned to is null. A rule without conditions has to appear as an
  // empty object instead.
  if (j.is_null()) j = ordered_json::object();
  return j;
}

// Rules whose only conditions are destination names and addresses can be merged into one rule: a set
// matches when any rule does, so the union is the same test at one lookup instead of one per rule.
bool mergeable(const RuleOptions& r) {
  // Merging joins lists, which would change the meaning of an inverted or logical rule.
  if (r.logical || r.invert) return false;
  // Clears the five mergeable lists in a copy and then requires the rest to be empty. A condition
  // added to RuleOptions but to neither table has to be tested here as well, or merging would
  // silently drop it.
  RuleOptions probe = r;
  probe.domain.clear();
  probe.domain_suffix.clear();
  probe.domain_keyword.clear();
  probe.domain_regex.clear();
  probe.ip_cidr.clear();
  probe.raw = json();
  bool empty = true;
  for (const auto& s : kStringItems) empty = empty && (probe.*s.member).empty();
  for (const auto& n : kNumberItems) empty = empty && (probe.*n.member).empty();
  empty = empty && probe.query_type.empty() && !probe.ip_is_private && !probe.source_ip_is_private &&
          probe.inbound.empty() && probe.auth_user.empty() && probe.rule_set.empty();
  // A rule without conditions matches everything and would vanish in a merge, so it stays
  // separate. This test also tells load that nothing was collected.
  bool has_condition = !r.domain.empty() || !r.domain_suffix.empty() || !r.domain_keyword.empty() ||
                       !r.domain_regex.empty() || !r.ip_cidr.empty();
  return empty && has_condition;
}

// What a decoded rule takes in memory, roughly: the rule itself, its texts and numbers.
size_t footprint(const RuleOptions& r) {
  // Serves the source form, where rules are measured after decoding; the compiled reader charges
  // its allowance while it reads. Nested rules are included.
  size_t n = sizeof(RuleOptions) + r.query_type.size() * sizeof(uint16_t);
  for (const auto& s : kStringItems) {
    for (const auto& x : r.*s.member) n += sizeof(std::string) + x.size();
  }
  for (const auto& i : kNumberItems) n += (r.*i.member).size() * sizeof(int64_t);
  for (const auto& sub : r.rules) n += footprint(sub);
  return n;
}

template <class V>
void append(V& to, const V& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Result<RuleSetDocument> decode_source_rule_set(std::string_view text) {
  // Drops a UTF-8 byte order mark, which some editors put in front of the text and which is not
  // part of the JSON.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    json doc = parse_document(text);
    Object root(doc, "");
    RuleSetDocument out;
    if (!root.has("version")) root.fail("version", "missing rule-set version");
    out.version = root.integer("version", 1, kMaxRuleSetVersion);
    size_t taken = 0;
    for (const auto& [v, p] : root.list("rules")) {
      out.rules.push_back(read_headless_rule(*v, p));
      // The sum is checked after each rule, so decoding stops soon after the limit is passed and
      // does not first build the whole list.
      taken += footprint(out.rules.back());
      if (taken > kMaxRuleSetMemory) throw DecodeError("rules", kExpandsTooFar);
    }
    root.finish();
    return out;
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
}

Result<ordered_json> encode_source_rule_set(const RuleSetDocument& doc) {
  ordered_json out;
  out["version"] = doc.version;
  ordered_json rules = ordered_json::array();
  for (const auto& r : doc.rules) {
    auto e = encode_rule(r);
    if (!e) return e;
    rules.push_back(std::move(*e));
  }
  out["rules"] = std::move(rules);
  return out;
}

std::string write_compiled_rule_set(const RuleSetDocument& doc) {
  std::string out = "SRS";
  // Two versions are stored: this byte is for the binary layout, and the number after it is the
  // document's own rule-set version.
  out.push_back(static_cast<char>(kFormatVersion));
  put_varint(out, static_cast<uint64_t>(doc.version));
  put_varint(out, doc.rules.size());
  for (const auto& r : doc.rules) write_rule(out, r);
  return out;
}

Result<RuleSetDocument> read_compiled_rule_set(std::string_view data) {
  if (data.size() > kMaxRuleSetBytes) return fail(std::string(kRuleSetTooLarge));
  if (!is_compiled_rule_set(data)) return fail("invalid compiled rule set: missing SRS magic");
  try {
    // The three skipped bytes are the magic tested just above.
    Reader in(data.substr(3));
    uint8_t format = in.byte();
    if (format != kFormatVersion) throw Reader::Failure(fmt::format("unsupported format version {}", format));
    RuleSetDocument out;
    uint64_t version = in.varint();
    // Compared while still unsigned, so a huge number cannot turn negative in the cast below and
    // slip under the upper limit.
    if (version < 1 || version > static_cast<uint64_t>(kMaxRuleSetVersion)) {
      throw Reader::Failure(fmt::format("unsupported rule-set version {}", version));
    }
    out.version = static_cast<int64_t>(version);
    size_t n = in.count(2);
    for (size_t i = 0; i < n; ++i) out.rules.push_back(read_compiled_rule(in, 0));
    // Bytes left over mean that the rule count and the content disagree, so the file is refused
    // instead of being used in part.
    if (!in.at_end()) throw Reader::Failure("trailing data after the rules");
    return out;
  } catch (const Reader::Failure& e) {
    return fail(fmt::format("invalid compiled rule set: {}", e.what()));
  }
}

Result<RuleSetDocument> decode_rule_set(std::string_view data, std::string_view format) {
  if (data.size() > kMaxRuleSetBytes) return fail(std::string(kRuleSetTooLarge));
  // A stated format wins over the content. Only an empty format looks at the magic, and any name
  // other than "binary" is read as source text.
  bool compiled = format == "binary" || (format.empty() && is_compiled_rule_set(data));
  return compiled ? read_compiled_rule_set(data) : decode_source_rule_set(data);
}

bool has_adguard_rules(const RuleOptions& r) {
  if (!r.adguard_domain.empty()) return true;
  return std::any_of(r.rules.begin(), r.rules.end(), [](const RuleOptions& sub) { return has_adguard_rules(sub); });
}

// ---- RuleSet ----

Status RuleSet::load(const RuleSetDocument& doc) {
  // The new rules are collected in a separate object and published by the store at the end. Each
  // error returns before that, and a match already under way keeps the version it loaded.
  auto rules = std::make_shared<Rules>();
  RuleOptions merged;
  for (size_t i = 0; i < doc.rules.size(); ++i) {
    const auto& r = doc.rules[i];
    // Each rule is built on its own first so an error names the rule that caused it.
    auto built = build_rule(r);
    if (!built) return fail(fmt::format("rules[{}]: {}", i, built.error()));
    // The rule built above is discarded in this case, having served only to check the conditions.
    // Joining domains and addresses in one rule keeps the meaning because match_in_set treats the
    // two as alternatives.
    if (mergeable(r)) {
      append(merged.domain, r.domain);
      append(merged.domain_suffix, r.domain_suffix);
      append(merged.domain_keyword, r.domain_keyword);
      append(merged.domain_regex, r.domain_regex);
      append(merged.ip_cidr, r.ip_cidr);
    } else {
      rules->entries.push_back({std::move(*built), has_address_conditions(r)});
    }
  }
  if (mergeable(merged)) {
    auto built = build_rule(merged);
    if (!built) return fail(built.error());
    // Placed first because matching stops at the first hit, so one combined lookup can spare the
    // tests of all separate rules. The address flag covers the whole merged rule: a single ip_cidr
    // in it leaves all its domains open before a DNS answer.
    rules->entries.insert(rules->entries.begin(), {std::move(*built), has_address_conditions(merged)});
  }
  rules->address = std::any_of(rules->entries.begin(), rules->entries.end(), [](const Entry& e) { return e.address; });
  rules_.store(std::move(rules));
  return {};
}

// ---- HTTP download ----

namespace {

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

task<Result<HttpFetchResult>> fetch_once(const std::string& url, const StreamDial& dial, const std::string& etag,
                                         size_t body_limit, std::chrono::nanoseconds timeout) {
  namespace http = boost::beast::http;
  // Makes a single GET request over a fresh connection and does not follow redirects; http_fetch
  // does that. Failures come back as a Result, while a response with any status counts as success
  // here and is judged by the callers.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail(fmt::format("invalid URL \"{}\"", url));
  std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https") co_return fail(fmt::format("unsupported URL scheme \"{}\"", scheme));
  bool tls = scheme == "https";
  std::string host = parsed->host_address();
  if (host.empty()) co_return fail(fmt::format("invalid URL \"{}\": no host", url));
  // Without a port in the URL the scheme decides: 443 for https and 80 for http.
  uint16_t port = parsed->has_port() ? parsed->port_number() : (tls ? 443 : 80);
  if (parsed->has_port() && port == 0) co_return fail(fmt::format("invalid URL \"{}\": bad port", url));
  std::string target(parsed->encoded_target());
  // A URL may have no path at all, but the request line needs one.
  if (target.empty()) target = "/";
  Destination to = Destination::parse_host(host, port);

  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, timeout);
  auto dialed = co_await dial(to);
  if (!dialed) co_return fail(dialed.error());
  StreamPtr stream = std::move(*dialed);
  deadline.watch(stream.get());
  if (tls) {
    TlsOptions o;
    o.enabled = true;
    auto connector = TlsConnector::create(o, host);
    if (!connector) co_return fail(connector.error());
    auto s = co_await (*connector)->handshake(std::move(stream), deadline);
    if (!s) co_return fail(s.error());
    stream = std::move(*s);
    // The handshake took over the first stream and returned a new one, so the deadline must be
    // pointed at the stream now in use.
    deadline.watch(stream.get());
  }

  // "identity" is asked for because the body is used as received, without decompression. "close"
  // fits the single request made per connection.
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vesmark-core\r\nAccept: */*\r\n"
                                    "Accept-Encoding: identity\r\nConnection: close\r\n",
                                    target, std::string(parsed->encoded_host_and_port()));
  if (!etag.empty()) request += fmt::format("If-None-Match: {}\r\n", etag);
  request += "\r\n";

  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(64 * 1024);
  // Eager parsing lets one put call continue from the header into the body instead of stopping
  // after each part.
  parser.eager(true);
  std::string pending;
  std::string error;
  try {
    co_await stream->write_all(asio::buffer(request));
    char buf[16384];
    while (!parser.is_done()) {
      size_t n = co_await stream->read_some(asio::buffer(buf));
      boost::system::error_code ec;
      if (n == 0) {
        // A response without a stated length ends when the server closes, and put_eof then
        // completes the parser and the loop ends. If the parser still expected data, it sets an
        // error and the download counts as cut off.
        parser.put_eof(ec);
        if (ec) {
          error = "server closed the connection before the response ended";
          break;
        }
        continue;
      }
      pending.append(buf, n);
      while (!pending.empty() && !parser.is_done()) {
        size_t used = parser.put(asio::buffer(pending), ec);
        // Only the bytes the parser has used are removed. On need_more an unfinished piece, such
        // as half a header line, stays in pending and is offered again together with the next
        // read.
        pending.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec == http::error::body_limit) {
          error = std::string(kRuleSetTooLarge);
          break;
        }
        if (ec) {
          error = fmt::format("invalid response: {}", ec.message());
          break;
        }
      }
      // The breaks above leave only the inner loop; this one ends the reading.
      if (!error.empty()) break;
    }
  } catch (const std::exception& e) {
    // An exception that arrives after the deadline has passed is reported as a timeout, whatever
    // its own text says.
    error = deadline.expired() ? "download timed out" : e.what();
  }
  deadline.cancel();
  stream->close();
  if (!error.empty()) co_return fail(error);
  auto& res = parser.get();
  HttpFetchResult out;
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  if (auto it = res.find(http::field::etag); it != res.end()) {
    std::string_view v = it->value();
    // Sent back verbatim in a header later, so it must hold printable text only.
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c != 0x7F; })) out.etag = std::string(v);
  }
  if (auto it = res.find(http::field::location); it != res.end()) out.location = std::string(it->value());
  co_return out;
}

}  // namespace

task<Result<HttpFetchResult>> http_fetch(const std::string& url, const StreamDial& dial, const std::string& etag,
                                         size_t body_limit, std::chrono::nanoseconds timeout) {
  std::string current = url;
  // Follows up to five redirects: hops 0 to 5 make six requests, and a redirect in reply to the
  // sixth is an error. Each request gets the full timeout and the same etag.
  for (int hop = 0;; ++hop) {
    auto r = co_await fetch_once(current, dial, etag, body_limit, timeout);
    if (!r || !is_redirect(r->status)) co_return r;
    if (hop == 5) co_return fail("too many redirects");
    if (r->location.empty()) co_return fail(fmt::format("redirect {} without a location", r->status));
    // A location may be relative, so it is resolved against the URL that sent it and not against
    // the first one. A location of "/b" keeps the current scheme and host.
    auto base = boost::urls::parse_uri(current);
    auto ref = boost::urls::parse_uri_reference(r->location);
    if (!base || !ref) co_return fail(fmt::format("invalid redirect location \"{}\"", r->location));
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(*base, *ref, next); rr.has_error()) {
      co_return fail(fmt::format("invalid redirect location \"{}\"", r->location));
    }
    next.remove_fragment();
    current = std::string(next.buffer());
  }
}

// ---- manager ----

namespace {

// Retries of a set that has no copy yet: soon at first, then less and less often.
constexpr std::chrono::nanoseconds kFirstRetry = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kLastRetry = std::chrono::minutes(5);

}  // namespace

// State of one remote set, shared between the manager and the set's update loop through a
// shared_ptr. mu guards timer, through which close wakes the loop.
struct RuleSetManager::Remote {
  RuleSetOptions options;
  std::shared_ptr<RuleSet> set;
  std::unique_ptr<NetworkDialer> dialer;  // none: through the engine's default outbound
  std::chrono::nanoseconds interval{};
  // Stays at the clock's epoch until a copy is loaded, which makes the set due at once.
  std::chrono::system_clock::time_point updated{};
  std::string etag;
  std::mutex mu;
  asio::steady_timer* timer = nullptr;  // the update loop's, while it waits
};

RuleSetManager::~RuleSetManager() = default;

// Loads inline and local sets at once, so an error in them fails the start. Remote sets are only
// prepared here, because their cache and connections are used in start_remote.
Result<std::shared_ptr<RuleSetManager>> RuleSetManager::create(ServiceContext& ctx,
                                                               const std::vector<RuleSetOptions>& options) {
  std::shared_ptr<RuleSetManager> m(new RuleSetManager(ctx));
  const Options& all = ctx.options();
  for (const auto& o : options) {
    auto where = [&](const std::string& text) { return fail(fmt::format("rule-set[{}]: {}", o.tag, text)); };
    // Rules find sets by tag alone, so two sets with one tag could not be told apart.
    if (m->sets_.count(o.tag) != 0) return fail(fmt::format("duplicate rule-set tag: {}", o.tag));
    auto set = std::make_shared<RuleSet>(o.tag);
    if (o.type == "inline") {
      RuleSetDocument doc;
      try {
        if (o.rules.is_array()) {
          for (size_t i = 0; i < o.rules.size(); ++i) doc.rules.push_back(read_headless_rule(o.rules[i], index_path("rules", i)));
        }
      } catch (const DecodeError& e) {
        return where(e.what());
      }
      if (auto s = set->load(doc); !s) return where(s.error());
    } else if (o.type == "local") {
      if (o.path.empty()) return where("missing path");
      auto bytes = read_file_limited(o.path, kMaxRuleSetBytes, kRuleSetTooLarge);
      if (!bytes) return where(fmt::format("read {}: {}", o.path, bytes.error()));
      auto doc = decode_rule_set(*bytes, o.format);
      if (!doc) return where(doc.error());
      if (auto s = set->load(*doc); !s) return where(s.error());
    } else {
      if (o.url.empty()) return where("missing url");
      auto r = std::make_shared<Remote>();
      r->options = o;
      r->set = set;
      r->interval = o.update_interval.count() > 0 ? o.update_interval : std::chrono::hours(24);
      // The client comes from the set's inline client first, then from the tag it names, then from
      // the route's default. A named client that does not exist is an error and does not fall back
      // to the default outbound.
      const HttpClientOptions* client = nullptr;
      std::string client_tag = o.http_client.tag;
      if (client_tag.empty() && !o.http_client.inline_client && all.route) client_tag = all.route->default_http_client;
      if (o.http_client.inline_client) {
        client = &*o.http_client.inline_client;
      } else if (!client_tag.empty()) {
        for (const auto& c : all.http_clients) {
          if (c.tag == client_tag) client = &c;
        }
        if (client == nullptr) return where(fmt::format("http client not found: {}", client_tag));
      }
      // download_detour counts only when no client was chosen. If neither branch applies, dialer
      // stays null and download uses the default outbound.
      if (client != nullptr && !client->use_default_outbound) {
        r->dialer = ctx.make_dialer(client->dialer);
      } else if (client == nullptr && !o.download_detour.empty()) {
        DialerOptions d;
        d.detour = o.download_detour;
        r->dialer = ctx.make_dialer(d);
      }
      m->remotes_.push_back(std::move(r));
    }
    // Remote sets are registered while still empty, so rules can be built against them. The Remote
    // holds the same object and fills it later.
    m->sets_.emplace(o.tag, std::move(set));
  }
  return m;
}

std::shared_ptr<RuleSet> RuleSetManager::find_rule_set(std::string_view tag) const {
  auto it = sets_.find(tag);
  return it == sets_.end() ? nullptr : it->second;
}

Status RuleSetManager::start(Stage stage, CloseList&) {
  // By this stage the router's rules may already hold pointers to these sets; loading fills the
  // same objects.
  if (stage != Stage::start) return {};
  for (auto& r : remotes_) {
    if (auto s = start_remote(*r); !s) return fail(fmt::format("rule-set[{}]: {}", r->options.tag, s.error()));
  }
  return {};
}

// Prefers the cached copy, downloads only when there is none to use, and then starts the update
// loop. It blocks the calling thread during the download, so it must not run on the only thread
// that serves ctx_.io().
Status RuleSetManager::start_remote(Remote& r) {
  if (r.dialer) {
    if (auto s = r.dialer->resolve(); !s) return s;
  }
  const auto& tag = r.options.tag;
  if (const auto& cache = ctx_.cache_file()) {
    auto saved = cache->load_rule_set(tag);
    // A copy saved under another URL is ignored, since the tag may have been pointed at a
    // different list since then.
    if (saved && saved->url == r.options.url) {
      auto doc = decode_rule_set(saved->content, r.options.format);
      Status loaded = doc ? r.set->load(*doc) : Status(fail(doc.error()));
      if (loaded) {
        r.updated = saved->updated;
        r.etag = saved->etag;
      } else {
        // A copy that cannot be used leaves the set unloaded, so the download below takes over.
        ctx_.logger().warn("rule-set[{}]: cached copy not usable: {}", tag, loaded.error());
      }
    }
  }
  std::string missing;  // why a set without a cached copy could not be downloaded
  if (!r.set->loaded()) {
    auto fut = asio::co_spawn(ctx_.io(), download(r), asio::use_future);
    // The download has its own deadline; this one only guards against a stalled event loop.
    if (fut.wait_for(std::chrono::minutes(3)) != std::future_status::ready) return fail("download timed out");
    try {
      if (auto s = fut.get(); !s) missing = s.error();
    } catch (const std::exception& e) {
      missing = e.what();
    }
  }
  auto now = std::chrono::system_clock::now();
  // With an interval of 24 hours, a copy from 20 hours ago waits another four. One from 30 hours
  // ago gives zero, so it serves at once while the loop refreshes it in the background.
  auto due = r.updated + r.interval;
  std::chrono::nanoseconds wait = due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now)
                                            : std::chrono::nanoseconds::zero();
  if (!missing.empty()) {
    // A set the user cannot reach must not cost the whole connection: the engine starts with the set
    // empty and keeps trying. The URL stays out of the line, as its query may carry a token.
    if (std::string url = fmt::format("download {}: ", r.options.url); missing.starts_with(url)) {
      missing.erase(0, url.size());
    }
    ctx_.logger().error("rule-set \"{}\" is not available yet: {}; rules naming it match nothing until it downloads",
                        tag, missing);
    wait = kFirstRetry;
  }
  std::shared_ptr<Remote> keep;
  // The loop needs shared ownership of the Remote, and r is only a reference, so the owning
  // pointer is looked up again.
  for (auto& x : remotes_) {
    if (x.get() == &r) keep = x;
  }
  asio::co_spawn(ctx_.io(), update_loop(std::move(keep), wait), asio::detached);
  return {};
}

// Fetches, decodes and loads one set and then refreshes its cache entry. On failure the rules in
// use stay as they are. The dial callback refers to r, which must stay alive until this finishes.
task<Status> RuleSetManager::download(Remote& r) {
  StreamDial dial = [this, &r](const Destination& to) -> task<Result<StreamPtr>> {
    Metadata m;
    m.network = Network::tcp;
    m.destination = to;
    if (r.dialer) co_return co_await r.dialer->dial_tcp(m, to);
    co_return co_await ctx_.outbound_lookup().default_outbound().dial(m);
  };
  const auto& cache = ctx_.cache_file();
  // Ask for "not modified" only when the copy the etag belongs to is in the cache to refresh.
  std::string etag = r.set->loaded() && cache ? r.etag : std::string();
  auto got = co_await http_fetch(r.options.url, dial, etag, kMaxRuleSetBytes, std::chrono::seconds(60));
  if (!got) co_return fail(fmt::format("download {}: {}", r.options.url, got.error()));
  auto now = std::chrono::system_clock::now();
  // The content has not changed, so only the time moves on, here and in the cache. Without the
  // cache update, a restart would take the copy for older than it is. A 304 that was not asked for
  // falls through to the status error.
  if (got->status == 304 && !etag.empty()) {
    r.updated = now;
    if (auto saved = cache->load_rule_set(r.options.tag)) {
      saved->updated = now;
      if (auto s = cache->store_rule_set(r.options.tag, *saved); !s) ctx_.logger().warn("rule-set[{}]: {}", r.options.tag, s.error());
    }
    co_return Status{};
  }
  if (got->status != 200) co_return fail(fmt::format("download {}: unexpected status {}", r.options.url, got->status));
  auto doc = decode_rule_set(got->body, r.options.format);
  if (!doc) co_return fail(doc.error());
  // Loading comes before storing, so content that does not build never replaces a usable cached
  // copy.
  if (auto s = r.set->load(*doc); !s) co_return s;
  r.updated = now;
  // Replaced even when the server sent no etag, because the old one belongs to content that is no
  // longer in use.
  r.etag = got->etag;
  if (cache) {
    SavedRuleSet saved{r.options.url, std::move(got->body), now, got->etag};
    // A cache that cannot be written is only a warning, as the new rules are already in use.
    if (auto s = cache->store_rule_set(r.options.tag, saved); !s) ctx_.logger().warn("rule-set[{}]: {}", r.options.tag, s.error());
  }
  ctx_.logger().info("rule-set[{}]: updated", r.options.tag);
  co_return Status{};
}

task<Status> RuleSetManager::update(const std::string& tag) {
  // Searches remote sets only, so the tag of an inline or local set is reported as not found.
  for (auto& r : remotes_) {
    if (r->options.tag == tag) co_return co_await download(*r);
  }
  co_return fail(fmt::format("rule-set not found: {}", tag));
}

task<void> RuleSetManager::update_loop(std::shared_ptr<Remote> r, std::chrono::nanoseconds wait) {
  // Holds the manager alive while the loop runs, since the loop keeps using its members after each
  // wait.
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(wait);
    {
      std::lock_guard lock(r->mu);
      // Published only for the time of the wait and withdrawn under the same lock, so close does
      // not find a pointer to a timer that is gone.
      r->timer = &timer;
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(r->mu);
      r->timer = nullptr;
    }
    // The wait also ends when close cancels the timer. closed_ is set before that cancel is
    // posted, so a loop woken by it sees the flag and leaves.
    if (closed_) co_return;
    // A failed update keeps the rules in use; the loop must outlive any failure of one attempt.
    bool first = !r->set->loaded();
    std::string failure;
    try {
      if (auto s = co_await download(*r); !s) failure = s.error();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The first retry comes 5 seconds after start. Further failures wait 10, 20, 40, 80 and 160
    // seconds, and then 300, because 320 exceeds kLastRetry.
    if (first && !failure.empty()) {
      // Until the first copy arrives, retries back off; the failure was reported once at start.
      wait = std::min<std::chrono::nanoseconds>(wait * 2, kLastRetry);
      ctx_.logger().debug("rule-set[{}]: not available yet, next try in {}", r->options.tag, format_duration(wait));
      continue;
    }
    if (!failure.empty()) ctx_.logger().error("update rule-set[{}]: {}", r->options.tag, failure);
    // Reached after a success and after a failed refresh alike: a set that has rules waits a full
    // interval before its next try.
    wait = r->interval;
  }
}

Status RuleSetManager::close() {
  // The exchange lets only the first call go on, so later calls do nothing.
  if (closed_.exchange(true)) return {};
  for (const auto& r : remotes_) {
    // Cancelling is posted to the event loop because an Asio timer may not be used from several
    // threads at once. The captured pointer keeps the Remote alive until the posted job has run.
    asio::post(ctx_.io(), [r] {
      std::lock_guard lock(r->mu);
      if (r->timer != nullptr) r->timer->cancel();
    });
  }
  return {};
}

}  // namespace zv::engine
