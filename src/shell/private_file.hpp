// Owner-only atomic writes of the shell's own small files (window state, autostart entry): a temporary
// file in the same directory, flushed, then renamed over the target, so a crash never leaves half a file.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace shell {

[[nodiscard]] zv::Status write_file_private(const std::filesystem::path& path, std::string_view data,
                                           unsigned mode = 0600);

}  // namespace shell
