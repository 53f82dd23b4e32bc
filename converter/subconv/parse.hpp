// Subscription documents: reading a YAML text into a generic value with bounded nesting and bounded
// alias expansion, and turning a decoded Clash or engine document into nodes and warnings.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "subconv/util.hpp"

namespace subconv::parse {

// The same nesting limit as for JSON documents (util::kMaxDepth).
inline constexpr int kMaxYamlDepth = util::kMaxDepth;
// Aliases may add at most this many bytes (texts and a fixed cost per value) beyond the document's own,
// so that a few hundred bytes of nested anchors ("billion laughs"), or a long text referenced many times,
// cannot expand into gigabytes.
inline constexpr size_t kAliasAllowance = 4 << 20;

// The first YAML document of the text as a generic value (null for an empty text). Map keys become
// texts (the printed form of a number or boolean key); plain scalars resolve by the YAML 1.2 core schema.
[[nodiscard]] zv::Result<Value> decode_yaml(std::string_view text);

struct Conversion {
  Records nodes;
  std::vector<std::string> warnings;
};

// A decoded document: a Clash document ("proxies") converts entry by entry, every failure becoming a
// warning; an engine document ("outbounds") keeps its proxy outbounds as they are.
[[nodiscard]] zv::Result<Conversion> nodes_from_document(const Value& document, const std::set<std::string>& excluded);

// A subscription body of any supported form: a JSON or YAML document with "proxies" or "outbounds", a
// base64 list of share links, or plain share links; `exclude_protocol` names protocols to skip.
[[nodiscard]] zv::Result<Conversion> parse_subscription(std::string_view body, std::string_view exclude_protocol);

// Share links, one a line; links of excluded schemes and lines without "://" are skipped silently.
[[nodiscard]] zv::Result<Conversion> parse_lines(std::string_view text, const std::set<std::string>& excluded);

// The decoded text when `text` is base64 in either alphabet (line breaks, missing padding and
// percent-escaped characters allowed); nothing otherwise.
[[nodiscard]] std::optional<std::string> maybe_base64(std::string_view text);

}  // namespace subconv::parse
