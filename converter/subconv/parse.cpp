#include "subconv/parse.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "subconv/clash.hpp"
#include "subconv/uri.hpp"

namespace subconv::parse {

namespace {

struct Refused {
  std::string text;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_float_text(std::string_view s) {
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Resolution of an untagged plain scalar by the YAML 1.2 core schema. Integers that do not fit 64 bits
// fall back to doubles, like every other number too large for an integer.
Value resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  bool negative = false;
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (all_of(digits, dec)) {
    int64_t i = 0;
    if (std::from_chars(v.data() + (v[0] == '+' ? 1 : 0), v.data() + v.size(), i).ec == std::errc()) return i;
    uint64_t u = 0;
    if (!negative && std::from_chars(digits.data(), digits.data() + digits.size(), u).ec == std::errc()) return u;
  }
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'x')) {
    std::string_view body = v.substr(2);
    int base = v[1] == 'o' ? 8 : 16;
    if (all_of(body, base == 8 ? oct : hex)) {
      uint64_t u = 0;
      if (std::from_chars(body.data(), body.data() + body.size(), u, base).ec == std::errc()) {
        if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
        return u;
      }
    }
  }
  if (is_float_text(v)) {
    // strtod saturates to infinity or zero where stod would throw.
    return std::strtod(s.c_str(), nullptr);
  }
  std::string_view mag = v;
  if (!mag.empty() && (mag[0] == '-' || mag[0] == '+')) mag.remove_prefix(1);
  if (mag == ".inf" || mag == ".Inf" || mag == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// Builds the value straight from parser events, so that aliases are copied under our own budget rather
// than shared inside yaml-cpp's node graph and expanded without limit afterwards.
class Builder : public YAML::EventHandler {
 public:
  // What one value costs beyond its text, roughly what a value takes in memory, so that many small
  // values count as well as a few long texts.
  static constexpr size_t kNodeCost = 32;

  explicit Builder(size_t allowance) : allowance_(allowance) {}

  Value take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    merge_key_ = false;
    literal_ += kNodeCost;
    add(nullptr, anchor, 1, kNodeCost, 0);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].complete)
      throw Refused{"YAML alias refers to a node that is not complete"};
    const Anchored& a = anchors_[anchor];
    merge_key_ = false;
    copying(a.bytes);
    add(a.value, YAML::NullAnchor, a.count, a.bytes, a.depth);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    // "?" marks a plain scalar without a tag; quoted scalars ("!") and explicit strings stay texts.
    bool text = tag == "!" || tag == "tag:yaml.org,2002:str";
    // Only a plain "<<" is a merge key; a quoted one is an ordinary key.
    merge_key_ = tag == "?" && value == "<<";
    literal_ += kNodeCost + value.size();
    add(text ? Value(value) : resolve_plain(value), anchor, 1, kNodeCost + value.size(), 0);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(Value::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(Value::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Anchored {
    Value value;
    size_t count = 0;
    size_t bytes = 0;
    int depth = 0;
    bool complete = false;
  };
  struct Frame {
    Value value;
    YAML::anchor_t anchor;
    size_t count = 1;  // values in this subtree, itself included
    size_t bytes = kNodeCost;  // what this subtree costs: kNodeCost a value, and its texts
    int depth = 1;     // levels of containers in this subtree
    std::optional<std::string> key;  // a map's pending key
    bool merge = false;              // the pending key is the merge key "<<"
  };

  void open(Value container, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) + 1 > kMaxYamlDepth) throw Refused{"YAML document nested too deeply"};
    merge_key_ = false;
    literal_ += kNodeCost;
    if (anchor != YAML::NullAnchor) reserve(anchor);
    stack_.push_back(Frame{std::move(container), anchor, 1, kNodeCost, 1, std::nullopt, false});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.value.is_object() && f.key) f.value[*f.key] = nullptr;  // a key without a value
    add(std::move(f.value), f.anchor, f.count, f.bytes, f.depth);
  }

  // Checked before a copy is made, as the copy is what costs.
  void copying(size_t bytes) {
    copied_ += bytes;
    if (copied_ > literal_ + allowance_) throw Refused{"YAML aliases expand too far"};
  }

  void reserve(YAML::anchor_t anchor) {
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    anchors_[anchor].complete = false;
  }

  // Places a finished value into its parent (or makes it the root) and records it under its anchor.
  void add(Value value, YAML::anchor_t anchor, size_t count, size_t bytes, int depth) {
    if (static_cast<int>(stack_.size()) + depth > kMaxYamlDepth) throw Refused{"YAML document nested too deeply"};
    if (anchor != YAML::NullAnchor) {
      reserve(anchor);
      // The anchor keeps a copy of its own, which nested anchors would multiply.
      copying(bytes);
      anchors_[anchor] = Anchored{value, count, bytes, depth, true};
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.count += count;
    parent.bytes += bytes;
    parent.depth = std::max(parent.depth, depth + 1);
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else if (!parent.key) {
      parent.key = util::printed(value);
      parent.merge = merge_key_ && count == 1;
    } else if (parent.merge && merge(parent.value, value)) {
      parent.key.reset();
      parent.merge = false;
    } else {
      parent.value[*parent.key] = std::move(value);
      parent.key.reset();
      parent.merge = false;
    }
    merge_key_ = false;
  }

  // "<<: map" or "<<: [maps]": the maps' entries join the map that holds the merge key, where keys
  // written in that map win over merged ones, and earlier maps of a list over later ones. Any other
  // value leaves "<<" an ordinary key.
  static bool merge(Value& into, const Value& from) {
    auto take = [&](const Value& map) {
      for (const auto& [k, v] : map.items())
        if (!into.contains(k)) into[k] = v;
    };
    if (from.is_object()) {
      take(from);
      return true;
    }
    if (!from.is_array() || from.empty()) return false;
    for (const auto& m : from)
      if (!m.is_object()) return false;
    for (const auto& m : from) take(m);
    return true;
  }

  size_t allowance_;
  size_t literal_ = 0;
  size_t copied_ = 0;  // by aliases and anchors
  std::vector<Frame> stack_;
  std::vector<Anchored> anchors_;
  Value root_;
  bool merge_key_ = false;  // the value just added was a plain "<<"
};

// The deepest nesting of flow collections ([...] and {...}) in a YAML text, from a lexical pass that
// builds nothing. yaml-cpp queues every token of nested flow collections before it reports the first
// event, about 200 bytes for each opening bracket, so their depth must be known before it reads them.
// Brackets inside quoted scalars, comments and plain scalars do not count; block scalars are skipped
// by their indentation.
size_t flow_depth(std::string_view t) {
  size_t depth = 0, deepest = 0, i = 0;
  bool node_start = true;  // block context: a node may begin here
  bool scalar_start = true;  // flow context: a scalar may begin here
  size_t line_indent = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto skip_quoted = [&](char q) {
    for (++i; i < t.size(); ++i) {
      if (q == '"' && t[i] == '\\') {
        ++i;
      } else if (t[i] == q) {
        if (q == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
          ++i;
          continue;
        }
        return;
      }
    }
  };
  auto skip_line = [&] {
    while (i < t.size() && t[i] != '\n') ++i;
  };
  while (i < t.size()) {
    char c = t[i];
    if (c == '\n') {
      ++i;
      if (depth == 0) {
        node_start = true;
        line_indent = 0;
        while (i + line_indent < t.size() && t[i + line_indent] == ' ') ++line_indent;
      }
      continue;
    }
    if (c == '#' && (i == 0 || space(t[i - 1]))) {
      skip_line();
      continue;
    }
    if (depth > 0) {
      if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++depth);
        scalar_start = true;
      } else if (c == ']' || c == '}') {
        --depth;
        scalar_start = false;
        node_start = false;
      } else if ((c == '"' || c == '\'') && scalar_start) {
        skip_quoted(c);
        scalar_start = false;
      } else if (c == ',' || c == ':' || c == '?') {
        scalar_start = true;
      } else if (!space(c)) {
        scalar_start = false;
      }
      ++i;
      continue;
    }
    if (space(c)) {
      ++i;
      continue;
    }
    if (!node_start) {
      // Inside a plain scalar or a key: only ": " starts a new node on this line.
      if (c == ':' && (i + 1 == t.size() || space(t[i + 1]))) node_start = true;
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, depth = 1);
      scalar_start = true;
    } else if (c == '"' || c == '\'') {
      skip_quoted(c);
      node_start = false;
    } else if ((c == '-' || c == '?' || c == ':') && (i + 1 == t.size() || space(t[i + 1]))) {
      // still at a node's start
    } else if (c == '&' || c == '!') {
      while (i < t.size() && !space(t[i])) ++i;  // an anchor or a tag comes before the node
      continue;
    } else if (c == '|' || c == '>') {
      // A block scalar: every following line indented deeper than this one (or blank) is its text.
      skip_line();
      while (i < t.size()) {
        size_t j = i + 1, n = 0;
        while (j + n < t.size() && t[j + n] == ' ') ++n;
        bool blank = j + n >= t.size() || t[j + n] == '\n' || t[j + n] == '\r';
        if (!blank && n <= line_indent) break;
        i = j;
        skip_line();
      }
      continue;
    } else {
      node_start = false;
    }
    ++i;
  }
  return deepest;
}

}  // namespace

namespace {

// `refused` tells a document that broke one of our limits from one that is not YAML at all.
zv::Result<Value> read_yaml(std::string_view text, bool& refused) {
  refused = false;
  if (flow_depth(text) > static_cast<size_t>(kMaxYamlDepth)) {
    refused = true;
    return zv::fail("YAML document nested too deeply");
  }
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(kAliasAllowance);
    if (!parser.HandleNextDocument(builder)) return Value(nullptr);
    return builder.take();
  } catch (const Refused& r) {
    refused = true;
    return zv::fail(r.text);
  } catch (const YAML::Exception& e) {
    return zv::fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return zv::fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace

zv::Result<Value> decode_yaml(std::string_view text) {
  bool refused = false;
  return read_yaml(text, refused);
}

zv::Result<Conversion> nodes_from_document(const Value& document, const std::set<std::string>& excluded) {
  if (!document.is_object()) return zv::fail("subscription document is not an object");
  Conversion out;
  if (document.contains("proxies")) {
    const Value& proxies = document["proxies"];
    if (!proxies.is_array()) return zv::fail("subscription proxies is not a list");
    for (const auto& entry : proxies) {
      if (!entry.is_object()) {
        out.warnings.emplace_back("skip non-object proxy");
        continue;
      }
      auto records = clash::clash_proxy_to_outbounds(entry, excluded);
      if (!records) {
        std::string name = util::string_value(entry, "name");
        out.warnings.push_back(fmt::format("skip {}: {}", name.empty() ? "<unnamed>" : name, records.error()));
        continue;
      }
      for (auto& r : *records) out.nodes.push_back(std::move(r));
    }
    return out;
  }
  if (document.contains("outbounds")) {
    const Value& outbounds = document["outbounds"];
    if (!outbounds.is_array()) return zv::fail("outbounds is not a list");
    static const std::set<std::string> kNotProxies = {"dns", "block", "direct", "urltest", "selector"};
    for (const auto& outbound : outbounds) {
      if (!outbound.is_object()) continue;
      std::string type = util::normalized_protocol(util::string_value(outbound, "type"));
      if (kNotProxies.count(type) || excluded.count(type)) continue;
      // Taken as written, so checked like converted entries: one the engine would refuse is skipped.
      if (auto st = util::check_record(outbound, 0); !st) {
        std::string name = util::string_value(outbound, "tag");
        out.warnings.push_back(fmt::format("skip {}: {}", name.empty() ? "<unnamed>" : name, st.error()));
        continue;
      }
      out.nodes.push_back(outbound);
    }
    return out;
  }
  return zv::fail("document does not contain proxies or outbounds");
}

}  // namespace subconv::parse

namespace subconv::parse {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> maybe_base64(std::string_view text) {
  std::string s;
  for (char c : trim_view(text))
    if (c != '\r' && c != '\n') s.push_back(c);
  if (auto decoded = util::path_unescape(s)) s = std::move(*decoded);
  s = util::replace_all(s, " ", "+");
  while (s.size() % 4) s.push_back('=');
  auto decoded = zv::base64_decode(s, zv::Base64Alphabet::UrlSafe);
  if (!decoded) decoded = zv::base64_decode(s, zv::Base64Alphabet::Standard);
  if (!decoded) return std::nullopt;
  std::string out(trim_view(*decoded));
  if (out.empty()) return std::nullopt;
  return out;
}

zv::Result<Conversion> parse_lines(std::string_view text, const std::set<std::string>& excluded) {
  Conversion out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim_view(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t sep = line.find("://");
    if (sep == std::string_view::npos || sep == 0) continue;
    std::string scheme = util::normalized_protocol(line.substr(0, sep));
    if (excluded.count(scheme)) continue;
    auto records = uri::parse_uri(line, scheme);
    if (!records) {
      out.warnings.push_back(fmt::format("skip {} URI: {}", scheme, records.error()));
      continue;
    }
    for (auto& r : *records) out.nodes.push_back(std::move(r));
  }
  if (out.nodes.empty() && out.warnings.empty()) return zv::fail("no recognizable subscription lines found");
  return out;
}

zv::Result<Conversion> parse_subscription(std::string_view body, std::string_view exclude_protocol) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::string_view text = trim_view(body);
  if (text.empty()) return zv::fail("subscription is empty");
  std::set<std::string> excluded = util::protocol_set(exclude_protocol);

  if (Value::accept(text)) {
    auto document = util::decode_json(text);
    if (!document) return std::move(document).take_error();
    return nodes_from_document(*document, excluded);
  }
  // A document can only have either key when the text spells it out or escapes some of its letters, so
  // a share-link list is spared the YAML reader's full pass over it.
  bool may_be_document = text.find("proxies") != std::string_view::npos ||
                         text.find("outbounds") != std::string_view::npos || text.find('\\') != std::string_view::npos;
  if (may_be_document) {
    // Hand-edited YAML often mixes tabs into the indentation, which YAML forbids.
    std::string spaced(text);
    for (char& c : spaced)
      if (c == '\t') c = ' ';
    bool refused = false;
    auto document = read_yaml(spaced, refused);
    // A document that broke a limit (aliases, depth) is named as such, not read again as links.
    if (!document && refused) return std::move(document).take_error();
    if (document && document->is_object() && (document->contains("proxies") || document->contains("outbounds")))
      return nodes_from_document(*document, excluded);
  }
  if (auto decoded = maybe_base64(text)) return parse_lines(*decoded, excluded);
  return parse_lines(text, excluded);
}

}  // namespace subconv::parse
