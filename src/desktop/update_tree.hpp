// Laying a verified update archive over an installation, shared by the client (a prefix this user may
// write) and the update helper that the privilege prompt runs as root (a system prefix). Neither reads
// the archive's signature here: whoever calls has verified it.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace app_update {

// The helper's name in the program folder; it is run as `<helper> --install <archive> <prefix> <sha256>`.
inline constexpr const char* kUpdateHelper = "vesmark-update-helper";

// The prefix of an installation whose programs lie in `program_dir`: `<prefix>/lib/zorvantel` and
// `<prefix>/bin` give `<prefix>`; a program run from anywhere else (a build tree) counts its own folder.
[[nodiscard]] std::filesystem::path prefix_of(const std::filesystem::path& program_dir);

// Unpacks `archive` (a gzip tar of the installation tree) over `prefix`: into a staging folder inside
// the prefix first, then moved in entry by entry only once it unpacked whole; a move that fails puts
// every earlier one back. Files it writes belong to whoever runs it, whatever the archive says.
[[nodiscard]] zv::Status install_tree(const std::filesystem::path& prefix, const std::string& archive);

}  // namespace app_update
