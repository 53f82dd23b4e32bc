// Digests of received and sent files, and the hexadecimal form shared with certificate fingerprints.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lan-service/src/lib.hpp"

namespace lan_service::checksum {

// Each byte as two lower-case hexadecimal digits, in order, no separator ("" for no bytes).
[[nodiscard]] std::string hex_lower(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the file's content, read in 64 KiB blocks through one buffer.
// Any open or read failure is Io.
[[nodiscard]] LanResult<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace lan_service::checksum
