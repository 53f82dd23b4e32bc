// Texts that reach the user interface must be valid UTF-8 (JSON strings are), but paths and raw core
// output are byte strings. lossy_utf8 keeps valid text unchanged and replaces each offending byte by
// U+FFFD, so nothing is dropped silently and encoding can never fail later.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
