// The interface's list of subscriptions, kept verbatim in subscriptions.json, and a content-addressed
// copy of each entry's source text in subscription-sources/ (named by SHA-256). Only the member
// `sourceRaw` of an entry is read here; the entry format belongs to the interface.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "src/state/app_dirs.hpp"

namespace subscription_list {

inline constexpr std::size_t kListLimit = 16u << 20;
inline constexpr std::size_t kSourceLimit = 2u << 20;

// The stored list text exactly as saved, or "null" when there is none. A symbolic link, a directory or
// anything else that is not a regular file is "native.subscriptionListInvalid".
[[nodiscard]] zv::Result<std::string> load_subscription_file(const std::filesystem::path& path);

}  // namespace subscription_list

namespace subscription_sources {

// Writes the source copies, then the list, then removes copies no entry of the list has any more.
[[nodiscard]] zv::Status save(const std::filesystem::path& config_dir, const std::string& list);

}  // namespace subscription_sources

namespace subscription_list {

// IPC load_subscriptions.
[[nodiscard]] zv::Result<std::string> load_subscriptions(const AppDirs& dirs);
// IPC save_subscriptions {data}: null.
[[nodiscard]] zv::Status save_subscriptions(const AppDirs& dirs, const std::string& data);

}  // namespace subscription_list
