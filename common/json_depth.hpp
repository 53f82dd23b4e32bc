// The bound on nesting that every reader of JSON documents applies before building anything.
#pragma once

#include <cstddef>
#include <string_view>

#include "result.hpp"

namespace zv {

// Deepest nesting of arrays and objects any reader accepts. nlohmann builds documents iteratively but
// copies and compares them recursively, so a deeper document could exhaust the stack later on.
inline constexpr size_t kMaxJsonDepth = 256;

// Walks the text without building anything and fails when arrays and objects nest deeper than
// `max_depth`. Syntax errors are not reported here: they are left to the parse that follows.
[[nodiscard]] Status check_json_depth(std::string_view text, size_t max_depth = kMaxJsonDepth,
                                      bool ignore_comments = false);

}  // namespace zv
