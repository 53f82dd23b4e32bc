// JSON writing conventions shared by the programs. Generic documents (engine configurations, settings,
// message values) are written compactly with members in ascending byte order of their names, which is
// what nlohmann::json's std::map storage gives. Records with a declared member order use ordered_json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "result.hpp"

namespace zv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text, sorted members. Fails (rather than throwing) on text that is not valid UTF-8.
[[nodiscard]] Result<std::string> to_compact(const json& value);
[[nodiscard]] Result<std::string> to_compact(const ordered_json& value);

// Parses a whole text; the error is nlohmann's own description.
[[nodiscard]] Result<json> parse_json(std::string_view text);

// Kind names used in decoding errors ("a string", "an unsigned integer", ...).
[[nodiscard]] const char* kind_name(const json& value);

}  // namespace zv
