// Hex and base64 in both alphabets. Decoders are strict about the alphabet and tolerant only where
// real inputs need it (missing padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

[[nodiscard]] std::string hex_encode(std::string_view bytes);  // lowercase
[[nodiscard]] std::optional<std::string> hex_decode(std::string_view text);

enum class Base64Alphabet { Standard, UrlSafe };
[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        bool pad = true);
// Accepts padded and unpadded input in the given alphabet; refuses anything else.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace zv
