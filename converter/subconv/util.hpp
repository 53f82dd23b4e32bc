// Reading loosely typed subscription values. Subscriptions come from many producers and the same option
// arrives as a text, a number, a boolean or a list; every converter reads its input through these
// functions so that one set of coercion rules holds everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace subconv {

// A decoded document value, an outbound record, or a Clash entry. Objects keep their members sorted by
// key, which is the order the converter writes them in.
using Value = zv::json;
using Record = zv::json;
using Records = std::vector<Record>;

}  // namespace subconv

namespace subconv::util {

// The printed form of a value: texts unchanged, integers in decimal, doubles in their shortest
// round-trip digits (exponent form outside 1e-4 .. 1e5), booleans as true/false, null as the empty
// text, lists and maps as compact JSON.
[[nodiscard]] std::string printed(const Value& value);

// Member `key` of a map; null when the map is not a map or the key is absent.
[[nodiscard]] const Value& member(const Value& map, std::string_view key);
[[nodiscard]] bool has(const Value& map, std::string_view key);

[[nodiscard]] std::string string_value(const Value& map, std::string_view key);
// The text of a lone value, by the same rules as string_value.
[[nodiscard]] std::string value_text(const Value& value);
[[nodiscard]] std::optional<int64_t> int_value(const Value& map, std::string_view key);
// A port written as text: decimal digits only, or a range "first-last" of which the first counts. Signs,
// exponents, escapes and trailing letters are no port.
[[nodiscard]] std::optional<int64_t> port_from_text(std::string_view text);
// int_value for ports: a number as int_value reads it, a text by port_from_text.
[[nodiscard]] std::optional<int64_t> port_value(const Value& map, std::string_view key);
[[nodiscard]] std::optional<int64_t> int_from_value(const Value& value);
[[nodiscard]] std::optional<int64_t> int_from_string(std::string_view text);
[[nodiscard]] std::string_view number_text(std::string_view text);
// The whole text as a decimal integer with an optional sign; fails on anything else or on overflow.
[[nodiscard]] zv::Result<int64_t> parse_integer(std::string_view text);
[[nodiscard]] bool to_bool(const Value& value);
[[nodiscard]] bool truthy(std::string_view text);
// The flag of member `key` (to_bool of the member).
[[nodiscard]] bool flag(const Value& map, std::string_view key);
[[nodiscard]] std::string first_string_from_nested(const Value& map,
                                                   const std::vector<std::vector<std::string>>& paths);
// The text of the first of `keys` whose text is non-empty; empty when none is.
[[nodiscard]] std::string first_non_empty(const Value& map, std::initializer_list<std::string_view> keys);
[[nodiscard]] std::vector<std::string> string_list(const Value& value);
[[nodiscard]] Value string_list_or_default(const Value& value, const Value& default_list);
[[nodiscard]] std::vector<std::string> split_csv_or_pipe(std::string_view text);
[[nodiscard]] std::set<std::string> protocol_set(std::string_view text);
[[nodiscard]] std::string normalized_protocol(std::string_view text);
// prefix + "_" + eight lowercase hex digits from the system's random source; the prefix alone when that
// source fails.
[[nodiscard]] std::string random_name(std::string_view prefix);
// Query-component percent-decoding ("+" is a space); the text unchanged when it holds a malformed escape.
[[nodiscard]] std::string unescape(std::string_view text);

// Percent-decoding with path rules ("+" stays "+"); nothing when the text holds a malformed escape.
[[nodiscard]] std::optional<std::string> path_unescape(std::string_view text);
[[nodiscard]] std::string trim(std::string_view text);
// A text in double quotes with backslash escapes for quotes, backslashes, control characters and bytes
// that are not UTF-8, as error texts quote file names and sources.
[[nodiscard]] std::string quote(std::string_view text);
// `bytes` random bytes in lowercase hex from the system's random source; nothing when it fails.
[[nodiscard]] std::optional<std::string> random_hex(size_t bytes);
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Removes a WebSocket early-data suffix ("?ed=" and digits at the very end) from a path.
[[nodiscard]] std::string strip_early_data(std::string_view path);
// The early-data length of such a suffix, when the path ends in one that fits an integer.
[[nodiscard]] std::optional<int64_t> early_data_length(std::string_view path);

// One outbound with a port the engine would refuse (0, negative, above 65535) must not spoil a whole
// subscription, so such a record becomes a per-entry error instead. Checks every record's server_port
// and the ports of WireGuard peers.
[[nodiscard]] zv::Status check_ports(const Records& records);

// Everything else about a record the engine would refuse, checked for the same reason: a type and ports
// in range (from `min_port`, since engine documents taken as they are may say 0), then whatever the
// engine's own readers and construction refuse (engine_check). check_records checks the records of one
// entry together, so a node and its shadow-tls detour are built as a pair.
[[nodiscard]] zv::Status check_record(const Record& record, int64_t min_port = 1);
[[nodiscard]] zv::Status check_records(const Records& records);
// Whole numbers that a producer wrote as doubles (443.0) become integers, as they were meant and as the
// converter writes them.
void whole_numbers(Value& v);
// The part of check_records the converter answers itself, without the engine: a type and ports in range.
[[nodiscard]] zv::Status check_shapes(const Records& records);

// Deeper documents are refused: no subscription needs this many levels, and refusing them keeps every
// later recursive walk over a value (printing, copying, converting) safe.
inline constexpr int kMaxDepth = 64;

// One whole JSON text as a value, nested at most kMaxDepth levels. Errors name a byte position, never the
// text around it (subscriptions carry passwords).
[[nodiscard]] zv::Result<Value> decode_json(std::string_view text);

}  // namespace subconv::util
