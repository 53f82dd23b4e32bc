// One-shot runs of the sidecar programs (corvelay-sub, vesmark-core check / decode-mrs /
// import-rule-set). A run has a time limit and a cap on standard output; standard input and standard
// error are the null device. Whatever happens, the child is killed if it still runs and is reaped, and
// the temporary input file is removed, so a run leaves nothing behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace conversion {

inline constexpr std::chrono::milliseconds kRunLimit{15000};
inline constexpr std::size_t kConverterOutputCap = 4u << 20;
inline constexpr std::size_t kCheckOutputCap = 64u << 10;
inline constexpr std::size_t kSubscriptionLimit = 2u << 20;

// Owns the started child for one run. Dropping it kills the child (and anything it started in its
// process group) when it still runs, then reaps it.
class Process {
 public:
  explicit Process(zv::Child child) : child_(std::move(child)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  [[nodiscard]] zv::Child& child() { return child_; }

 private:
  zv::Child child_;
};

// The program's standard output, or: "native.converterRunFailed" {error} when it cannot start,
// "native.subscriptionConvertFailed" for a failed read or an unsuccessful exit,
// "native.converterOutputTooLarge" past `cap` bytes, "native.converterTimeout" at the time limit.
// `diagnostics`, when given, is a descriptor that receives the program's standard error instead of the
// null device.
[[nodiscard]] zv::Result<std::string> output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                             std::size_t cap, int diagnostics = -1);

// An owner-only (0600) file in the system's temporary directory, removed when the object goes away.
class TempFile {
 public:
  // Creates the file and writes `bytes`; the error is the system's text.
  [[nodiscard]] static zv::Result<TempFile> create(std::string_view bytes);
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// `converter` <tmp> --only-nodes --out -; the compact text {"outbounds":[...]}.
[[nodiscard]] zv::Result<std::string> convert_with(const std::filesystem::path& converter, std::string_view raw);

// IPC convert_subscription {raw}.
[[nodiscard]] zv::Result<std::string> convert_subscription(const std::string& raw);

}  // namespace conversion

namespace subscription_validation {

// Largest configuration accepted for a check: the size of the largest profile the client saves.
inline constexpr std::size_t kConfigLimit = 8u << 20;

// Sanitises `config` (no inbounds, experimental or services; logging off), applies the forbidden-option
// checks and lets `core` check it. A refusal by the core names its reason, the first line the core wrote:
// "native.nodeRefused" {node, reason} when the reason lies in one outbound or endpoint (named by its tag),
// "native.configRefused" {reason} otherwise; "native.configInvalid" when the core said nothing (it could
// not run, or ran out of time).
[[nodiscard]] zv::Status validate(const std::filesystem::path& core, std::string_view config);

// IPC validate_subscription {config}: null.
[[nodiscard]] zv::Status validate_subscription(const std::string& config);

}  // namespace subscription_validation
