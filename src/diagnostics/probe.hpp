// Probe sessions: a private second vesmark-core that opens one loopback mixed inbound per node under test
// and routes each inbound to exactly that node, so latency, speed and availability tests reach the
// internet through the chosen node whatever the user's own connection does.
//
// At most one session exists at a time (the slot). Each session has its own random proxy credentials,
// because its inbounds are open local proxies to the user's nodes that any local program could otherwise
// use. The core is proven ready by its readiness marker (a token the client chose), not by whatever
// happens to listen on a port. The core dies with the client (parent-death signal), and configuration
// files left by a client that died (they hold node credentials) are swept at the next start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace probe {

// The outside hosts the tests talk to. Each is a setting whose default is the public service; tests
// point them at a loopback server and trust its authority through `ca_file`.
struct Settings {
  // HEAD /generate_204, tried in order.
  std::vector<std::string> latency_urls = {"https://cp.cloudflare.com/generate_204",
                                           "https://www.google.com/generate_204"};
  // GET, tried in order until one gives a real file download.
  std::vector<std::string> download_urls = {
      "https://speed.cloudflare.com/__down?bytes=2147483648",
      "https://dl.google.com/linux/direct/google-chrome-stable_current_amd64.deb",
      "https://proof.ovh.net/files/1Gb.dat", "https://speed.hetzner.de/1GB.bin"};
  std::string upload_url = "https://speed.cloudflare.com/__up";
  // The speed tests stop after more than `download_limit` bytes were read, or once `upload_limit` bytes
  // were confirmed (2 GiB); tests lower them to show the stop without moving gigabytes.
  std::uint64_t download_limit = 2'147'483'647;
  std::uint64_t upload_limit = 2'147'483'648;
  // Certificate authority bundle for HTTPS; the system's store when none.
  std::optional<std::filesystem::path> ca_file;
};

inline constexpr std::size_t kMaxNodes = 512;
inline constexpr std::size_t kMaxConfigBytes = 8u << 20;  // 8,388,608

// The probe core's child process. stop() kills (SIGKILL) and reaps it; errors (an already ended child)
// are ignored. Dropping the object stops the core, so it never outlives its owner.
class Process {
 public:
  // Starts `argv` with `env` as its whole environment, standard input and both outputs on the null
  // device, and SIGKILL as its parent-death signal; the system's error text on failure.
  [[nodiscard]] static zv::Result<std::unique_ptr<Process>> start(const std::vector<std::string>& argv,
                                                                  const std::vector<std::string>& env);
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void stop();
  // Non-blocking: whether the core has ended (reaping it), or the system's error text.
  [[nodiscard]] zv::Result<bool> exited();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  std::mutex mutex_;
  pid_t pid_;
  bool reaped_ = false;
};

// The credentials every probe client sends to the session's inbounds.
struct Credentials {
  std::string username;
  std::string password;
};

struct Session {
  std::string id;
  std::filesystem::path directory;  // private (0700) directory holding the configuration file
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::uint32_t> hops;
  Credentials credentials;
  std::unique_ptr<Process> process;
  std::atomic<bool> stopped{false};

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Stops the core (again, harmlessly) and deletes the configuration file.
  ~Session();
};
using SessionHandle = std::shared_ptr<Session>;

struct Target {
  SessionHandle session;
  std::uint16_t port = 0;
};

// Where the probe core program is; tests and the shell name the build's own. None: resolve_sidecar.
void set_core_program(std::optional<std::filesystem::path> program);

// Starts a session for `tags` (outbound tags of `config`, an engine configuration in JSON); the new
// session's id, or the error string.
[[nodiscard]] zv::Result<std::string> begin(const std::string& config, const std::vector<std::string>& tags);
// Ends the session with this id; any other id is ignored.
void end(const std::string& session);
// The exit hook: no session begins any more, the current one is ended. Harmless when repeated.
void stop_all();
// The current session when its id is `session`: "native.probeEnded", "native.probeStopped".
[[nodiscard]] zv::Result<SessionHandle> current(const std::string& session);
// The current session and the port of `tag`: "native.probeEnded", "native.probeStopped",
// "native.probeNodeNotFound".
[[nodiscard]] zv::Result<Target> target(const std::string& session, const std::string& tag);
// Removes configuration directories left behind by clients that are no longer running.
void sweep_stale(const std::filesystem::path& temp_dir = std::filesystem::temp_directory_path());

// The delay slots of the latency test (at most 64 at once).
[[nodiscard]] std::atomic<unsigned>& active();

namespace isolated_config {

// The array's elements with `domain_resolver` removed from every object element.
[[nodiscard]] zv::json without_domain_resolver(const zv::json& array);

// The probe configuration for `input`: one mixed inbound per (tag, port), in order, with the session's
// credentials; only the input's outbounds (and endpoints) survive. Fails with "native.probeNodeNotFound"
// for a tag without an outbound that has a string `server`.
[[nodiscard]] zv::Result<zv::json> build(const zv::json& input,
                                         const std::vector<std::pair<std::string, std::uint16_t>>& nodes,
                                         const Credentials& credentials);

// Detour-chain length of every tag in `nodes`, from the probe configuration's outbounds.
[[nodiscard]] std::map<std::string, std::uint32_t> hops(const zv::json& probe_config,
                                                        const std::vector<std::string>& tags);

}  // namespace isolated_config

// Prefix of the configuration directories in the temporary directory: "<prefix><client pid>-<random>".
inline constexpr std::string_view kDirectoryPrefix = "zorvantel-probe-";

}  // namespace probe
