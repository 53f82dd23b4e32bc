// Test helper: begins a probe session like the client does, prints "core <pid>" and then either waits to
// be killed (so a test can end the client abruptly) or, with "quit", runs the exit hook's stop twice and
// prints what a later begin answers. Quitting is for good, so it runs here and not in the test process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "src/diagnostics/probe.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  probe::set_core_program(std::filesystem::path(argv[1]));
  std::ifstream in(argv[2]);
  const std::string config((std::istreambuf_iterator<char>(in)), {});
  auto id = probe::begin(config, {"n0", "n1", "n2"});
  if (!id) {
    std::printf("failed %s\n", id.error().c_str());
    return 1;
  }
  auto t = probe::target(*id, "n0");
  if (!t) return 1;
  const pid_t core = t->session->process->pid();
  std::printf("core %d\n", static_cast<int>(core));
  std::fflush(stdout);
  if (argc > 3 && std::strcmp(argv[3], "quit") == 0) {
    probe::stop_all();
    const bool stopped = t->session->stopped.load();
    const bool core_gone = ::kill(core, 0) != 0;
    const auto after = probe::target(*id, "n0");
    probe::stop_all();
    const auto again = probe::begin(config, {"n0"});
    std::printf("stopped %d core_gone %d target %s begin %s\n", stopped, core_gone,
                after ? "ok" : after.error().c_str(), again ? "ok" : again.error().c_str());
    std::fflush(stdout);
    return 0;
  }
  for (;;) ::pause();
}
