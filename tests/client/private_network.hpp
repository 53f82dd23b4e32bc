// Keeping the real client's LAN service off the host's network in tests that launch the client. The
// client starts that service at launch, and a discoverable device announces itself by multicast and
// listens on the fixed LAN port; parallel tests would announce to the host's network and fight over
// the port.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/process.hpp"
#include "tests/client/network_namespace.hpp"
#include "lan-service/src/storage.hpp"

namespace client_test {

// Call before the test starts its servers, threads or the client: as root the test process moves into
// a new network namespace with loopback up (each test is a process of its own under ctest; everything
// it starts afterwards lives there; an Xvfb started before is still reached through its socket file).
// Without root the client keeps its LAN service but is told, through its own LAN store under
// `data_home` (the XDG_DATA_HOME it gets), that the device is not visible: the switch a user turns off.
// It then announces nothing; its receiver still listens on the LAN port.
inline void isolate_client_network(const std::filesystem::path& data_home) {
  using namespace std::chrono_literals;
  if (in_private_network()) return;
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
    auto up = zv::run_command({"ip", "link", "set", "lo", "up"}, 30s);
    if (up && up->status.success()) return;
  }
  const auto lan = data_home / "dev.vesmark.client" / "lan";
  std::filesystem::create_directories(lan);
  if (auto store = lan_service::storage::Storage::open(lan / "lan-transfer.sqlite3"))
    (void)store.value()->save_setting("discoverable", "0");
}

}  // namespace client_test
