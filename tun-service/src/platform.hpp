// Everything the root daemon does to the machine goes through here: its fixed directory, private atomic
// writes, digests, system commands and tools, the stop flag, the core child, registration with the init
// system and removal, and the nftables kill-switch backend. Keeping these few doors narrow is what lets
// the rest of the daemon be reasoned about as plain logic.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace platform {

// The service root. Fixed on purpose: nothing the daemon reads may move where root writes.
inline constexpr std::string_view kRoot = "/opt/vesmark-tun";
inline constexpr gid_t kCoreGroup = 47653;
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/vesmark-tun.service";
inline constexpr std::string_view kScriptPath = "/etc/init.d/vesmark-tun";
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kAdminRequired = "System administrator authorization is required";

extern const std::string_view kUnitText;
extern const std::string_view kScriptText;

[[nodiscard]] std::filesystem::path root();

// Writes `bytes` to a fresh exclusive temporary file beside `target` ("<stem>.<random id>.tmp") with
// `mode` (as the file-creation mask allows), flushes it and renames it over `target`, so readers see the
// old file or the new one, never a mix.
[[nodiscard]] zv::Status secure_write(const std::filesystem::path& target, std::string_view bytes, mode_t mode);
// The whole content of a file, however large. A missing file fails with exactly kMissing, so callers
// can tell absence from other failures; those are system error texts.
inline constexpr std::string_view kMissing = "No such file or directory (os error 2)";
[[nodiscard]] zv::Result<std::string> read_whole(const std::filesystem::path& path);
// SHA-256 of the file's content as 64 lowercase hex digits; none when it cannot be read.
[[nodiscard]] std::optional<std::string> file_digest(const std::filesystem::path& path);

// Runs a system command to its end with an empty standard input. A failure that ran is
// "System service operation failed: <trimmed standard error>".
[[nodiscard]] zv::Status run(const std::vector<std::string>& argv);
// The first of two absolute paths that exists, or "Required tool not found (looked for [...])".
[[nodiscard]] zv::Result<std::string> tool(std::string_view first, std::string_view second);
[[nodiscard]] zv::Status require_admin();

// Set once by SIGTERM or SIGINT; never cleared.
[[nodiscard]] std::atomic<bool>& stop_flag() noexcept;
// Installs the signal handlers, then runs `loop` and returns its result.
[[nodiscard]] zv::Status serve(const std::function<zv::Status()>& loop);

// How the daemon starts its core: the program in `root`, working there, an environment of only
// GODEBUG (the caller adds the readiness pair) and, when running as root, the core's own group, which the
// kill switch lets out.
struct CoreCommand {
  std::vector<std::string> argv;
  zv::SpawnOptions options;
};
[[nodiscard]] CoreCommand core_command(const std::filesystem::path& root);
// SIGTERM, up to 2 s, SIGKILL, up to 400 ms more. Sends nothing to a child that already ended.
void terminate(zv::Child& child);

// Installation and removal steps.
enum class InitSystem { Systemd, OpenRc };
// Creates `root` and its missing parents: parents 0755, `root` itself 0700; refuses unsafe existing ones.
[[nodiscard]] zv::Status prepare_root(const std::filesystem::path& root = std::filesystem::path(kRoot));
[[nodiscard]] zv::Result<InitSystem> init_system();
[[nodiscard]] zv::Status stop_existing();
[[nodiscard]] zv::Status register_service();
[[nodiscard]] zv::Status uninstall();

// ---------------------------------------------------------------------------------------------------
// Kill switch backend

inline constexpr std::string_view kGuardTable = "vesmark_tun_guard";
inline constexpr std::string_view kNftMissing = "nftables (nft) is not installed";

// The bypass entries that pass the CIDR check, split by family (a colon means IPv6), order and
// duplicates kept.
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> split_families(
    const std::vector<std::string>& bypass);
// The whole guard.nft for a bypass list.
[[nodiscard]] std::string nft_rules(const std::vector<std::string>& bypass);
// The path of the nft program, or kNftMissing.
[[nodiscard]] zv::Result<std::string> nft();

class Guard {
 public:
  virtual ~Guard() = default;
  // Writes and loads the rules for `bypass`; the table then holds exactly these rules.
  [[nodiscard]] virtual zv::Status engage(const std::vector<std::string>& bypass) = 0;
  // Removes the ruleset file and the table; a missing table or a missing nft counts as released.
  [[nodiscard]] virtual zv::Status release() = 0;
};

// The nftables table of family inet, loaded from a ruleset file. Destroying it removes nothing: the
// table is meant to outlive the daemon.
class SystemGuard final : public Guard {
 public:
  explicit SystemGuard(std::filesystem::path file) : file_(std::move(file)) {}
  [[nodiscard]] zv::Status engage(const std::vector<std::string>& bypass) override;
  [[nodiscard]] zv::Status release() override;
  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace platform
