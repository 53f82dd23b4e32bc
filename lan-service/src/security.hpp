// The rules that turn a file name chosen by a peer into a path inside the save directory.
// A peer's name never carries a separator, a parent step, a control character or a reserved device
// name into the path; every rejection is `InvalidPath` carrying the name exactly as received. The
// routes answer a rejection with a bare 400 and never send the error's text to the peer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lan-service/src/lib.hpp"

namespace lan_service::security {

// The name trimmed of Unicode White_Space at both ends, or InvalidPath when the trimmed name is empty,
// "." or "..", holds '/', '\' or NUL, holds a control character (U+0000-U+001F, U+007F-U+009F), or has a
// stem (up to the first '.') that is, ASCII letters upper-cased, CON, PRN, AUX, NUL, COM1-COM9 or
// LPT1-LPT9. The name must be UTF-8; bytes that are not are refused too, and so is a trimmed name longer
// than kMaxNameBytes.
[[nodiscard]] LanResult<std::string> sanitize_file_name(std::string_view name);

// The longest name a file can be stored under: a file name holds at most 255 bytes, and " (9999)", the
// longest number that keeps a file from replacing another of its name, must still fit.
inline constexpr std::size_t kMaxNameBytes = 255 - 7;

// True when `text` holds nothing but Unicode White_Space (or nothing at all); bytes that are not
// UTF-8 count as text.
[[nodiscard]] bool blank(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

// base / sanitize_file_name(name), or InvalidPath (with the name as received) when the result has a
// ".." component (which only a base holding one can give).
[[nodiscard]] LanResult<std::filesystem::path> resolve_within(const std::filesystem::path& base,
                                                              std::string_view name);

}  // namespace lan_service::security
