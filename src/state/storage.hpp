// Every file in which the client keeps its own state goes through write_private: the bytes land in a
// fresh owner-only file next to the target and are renamed over it, so a reader sees either the old
// or the new content, never a torn one, and nothing else on the machine can read it.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace storage {

// Replaces `path` with exactly `bytes` (mode 0600), creating missing parent directories. Blocking.
// Errors: "native.cachePathInvalid" for a path without a parent, the system error text for directory
// creation and the temporary file's create/write/sync, and "failed to persist temporary file: <error>"
// for the rename. No temporary file is left behind on any failure.
[[nodiscard]] zv::Status write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace storage
