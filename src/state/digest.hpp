// SHA-256 as the client names content-addressed files.
#pragma once

#include <string>
#include <string_view>

namespace digest {

// 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace digest
