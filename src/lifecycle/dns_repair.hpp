// Clearing the system's DNS cache: the first resolver tool present is run through the desktop's
// privilege prompt (pkexec), which may wait for the user. One repair at a time for the whole client.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace dns_repair {

inline constexpr std::chrono::seconds kLimit{120};
inline constexpr std::size_t kOutputLimit = 4096;

struct Tool {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// Where the prompt and the resolver tools are. The system's by default; tests point them elsewhere.
struct Platform {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  std::vector<Tool> tools = {{"/usr/bin/resolvectl", {"flush-caches"}},
                             {"/usr/bin/systemd-resolve", {"--flush-caches"}},
                             {"/usr/sbin/nscd", {"-i", "hosts"}},
                             {"/sbin/nscd", {"-i", "hosts"}}};
};

// pkexec, the first tool that is a regular file (links followed), its arguments; or
// "native.dnsRepairUnsupported".
[[nodiscard]] zv::Result<std::vector<std::string>> platform_command(const Platform& platform = {});

// Runs the command with both outputs in one anonymous file; success on exit code 0, else
// "native.dnsRepairFailed" with the trimmed output (or the exit status), "native.dnsRepairTimeout".
[[nodiscard]] zv::Status execute(const std::vector<std::string>& command, std::chrono::nanoseconds limit);

// IPC `flush_dns_cache`: "native.connectionBusy" while another repair runs.
[[nodiscard]] zv::Status flush_dns_cache(const Platform& platform = {},
                                         std::chrono::nanoseconds limit = kLimit);

}  // namespace dns_repair
