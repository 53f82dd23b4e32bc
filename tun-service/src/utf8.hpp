// UTF-8 helpers for text that arrives as raw bytes (child output, log files, file names).
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool valid(std::string_view bytes) noexcept;

// Decodes `bytes`, replacing every ill-formed sequence by U+FFFD. Each maximal prefix of a valid
// sequence becomes one replacement character, the usual "substitution of maximal subparts".
[[nodiscard]] std::string lossy(std::string_view bytes);

}  // namespace utf8
