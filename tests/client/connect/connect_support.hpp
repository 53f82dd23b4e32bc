// Fixtures for connects with the real core: a profile with one mixed inbound on a free port, a loopback
// web server standing in for the internet, a Core wired to a temporary configuration directory, and an
// event sink that records what the interface would receive.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "tests/client/core_program.hpp"
#include "lifecycle_support.hpp"
#include "src/lifecycle/connection.hpp"
#include "src/diagnostics/tray_speed.hpp"
#include "tests/common/free_port.hpp"

namespace lifecycle2_test {

using namespace lifecycle_test;

// Keeps the events in arrival order behind its own mutex, since a connect running on another
// thread may emit while the test polls events(). emit() answers success, so a recorded event gives
// the sender no failure to handle.
class RecordingSink final : public EventSink {
 public:
  zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Returns a copy made under the lock, so a caller can loop over it while more events arrive.
  std::vector<std::pair<std::string, zv::ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, zv::ordered_json>> events_;
};

using test_ports::free_port;

using client_test::core_program;

// The listen_port of 1 is replaced on connect by the configured proxy port. With `mixed` false the
// inbound is "http", which a connect refuses; the absent "route" makes TUN mode fail for want of a
// final outbound.
inline std::string profile_text(bool mixed = true) {
  return std::string(R"({"inbounds":[{"type":")") + (mixed ? "mixed" : "http") +
         R"(","tag":"in","listen":"127.0.0.1","listen_port":1}],"outbounds":[{"type":"direct","tag":"direct"}],)"
         R"("services":[{"type":"x"}]})";
}

class ConnectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body does not run, but TearDown still does,
    // so TearDown may touch only members that need no setup.
    if (!DesktopSettings::available()) GTEST_SKIP() << "gsettings or the proxy schema is not installed";
    program_ = core_program();
    if (program_.empty()) GTEST_SKIP() << "vesmark-core is not part of this build";
    desktop_ = std::make_unique<DesktopSettings>();
    web_ = std::make_unique<ProbeProxy>(std::map<std::string, int>{{"*", 204}});
    const std::string base = "http://127.0.0.1:" + std::to_string(web_->port());
    // The probes go to the loopback server, so verifying a connection needs no internet.
    env_.probe_targets = {{base + "/generate_204", base + "/generate_204", base + "/library/test/success.html",
                           base + "/success.txt"}};
    env_.locate_core = [p = program_]() -> zv::Result<fs::path> { return p; };
    env_.sink = &sink_;
    port_ = free_port();
    spit(dir_.path() / "config.json", profile_text());
    auto lock = shared_.lock();
    lock->profile_path = dir_.path() / "config.json";
    lock->proxy_backup_path = dir_.path() / "proxy-backup.json";
    lock->intent_path = dir_.path() / "connection-intent.json";
    lock->network_settings.proxy_port = port_;
    interrupt_ = lock->interrupt;
  }
  void TearDown() override {
    auto lock = shared_.lock();
    // Stops a core that a failed or unfinished test left running.
    if (lock->process) (void)stop_child(*lock);
  }

  // curl through the core's listener to the web server: the status code, or "" on failure.
  std::string fetch_through_proxy() const {
    // The body is discarded, so the output is the status code alone. curl's own limit of 5 s ends
    // before the 10 s given to run_command.
    auto out = zv::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-x",
                                "http://127.0.0.1:" + std::to_string(port_),
                                "http://127.0.0.1:" + std::to_string(web_->port()) + "/page"},
                               std::chrono::seconds(10));
    return out && out->status.success() ? out->out : "";
  }

  pid_t core_pid() {
    auto lock = shared_.lock();
    // Checked first because std::get would throw for a core run by the service.
    if (!lock->process || lock->process->is_service()) return -1;
    return std::get<zv::Child>(lock->process->kind).pid();
  }

  // Declared first and so destroyed last, after the members that hold paths into it.
  zv::TempDir dir_{"zv-connect"};
  fs::path program_;
  std::unique_ptr<DesktopSettings> desktop_;
  std::unique_ptr<ProbeProxy> web_;
  RecordingSink sink_;
  connection::Environment env_;
  std::uint16_t port_ = 0;
  Guarded<Core> shared_;
  ConnectInterrupt interrupt_;
  ScriptedGuard tun_guard_;
};

}  // namespace lifecycle2_test
