// The programs shipped with the client (vesmark-core, corvelay-sub, vesmark-tun-service) lie next to the
// client's own executable; they are found there and nowhere else, never through PATH.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

// The absolute path of the regular file `name`, or `name` + "-x86_64-unknown-linux-gnu", in the
// directory of the running program; else "native.sidecarMissing" with the name.
[[nodiscard]] zv::Result<std::filesystem::path> resolve_sidecar(std::string_view name);

namespace sidecar {

// The same search in `directory` (which the running program's path supplies above).
[[nodiscard]] zv::Result<std::filesystem::path> resolve_in(const std::filesystem::path& directory,
                                                           std::string_view name);

}  // namespace sidecar
