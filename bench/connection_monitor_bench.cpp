// The connection monitor's sample (GET /connections on the running core, strict reading, speeds and
// history) at 1,000 / 5,000 / 10,000 / 15,000 held connections, next to curl fetching the same list
// from the same core in the same run. The core carries real tunnels: CONNECT through its mixed
// listener to a loopback sink. Usage: connection_monitor_bench [rounds per size]
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <future>

#include "../tests/client/diagnostics/live_support.hpp"
#include "common/process.hpp"
#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/controller_http.hpp"
#include "report_lines.hpp"

using namespace live_test;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  // Each tunnel costs two descriptors here (client and sink) and two in the core, which inherits this limit.
  rlimit want{200000, 200000};
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    rlimit have{};
    ::getrlimit(RLIMIT_NOFILE, &have);
    have.rlim_cur = have.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &have);
  }
  zv::TempDir dir("zv-monitor-bench");
  Sink sink;
  Guarded<Core> core;
  const std::uint16_t port = free_port();
  CoreRun run(core, dir.path(), direct_profile(port), port);
  zv::dispatcher::Runtime runtime;
  const std::string url = "http://127.0.0.1:" + std::to_string(run.endpoint.port) + "/connections";

  std::printf("held connections | ours: GET + read + apply, ms/sample | peer: curl GET, ms | list size, KiB | "
              "of ours: GET ms | read ms\n");
  std::vector<int> tunnels;
  for (std::size_t size : {1000u, 5000u, 10000u, 15000u}) {
    std::size_t target = size;
    bool capped = false;
    // The core holds two descriptors per tunnel and needs a few for its controller and listeners.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t most = limit.rlim_cur / 2 > 200 ? limit.rlim_cur / 2 - 200 : 0;
    if (target > most) {
      std::fprintf(stderr, "%zu tunnels need more descriptors than the limit %llu admits; measuring at %zu\n", target,
                   static_cast<unsigned long long>(limit.rlim_cur), most);
      target = most;
      capped = true;
    }
    while (tunnels.size() < target) {
      const int fd = open_tunnel(port, sink.port());
      if (fd < 0) {
        // The core holds two descriptors per tunnel and this process two more (client and sink end);
        // without the right to raise the hard limit, the largest size is what the limit admits.
        rlimit have{};
        ::getrlimit(RLIMIT_NOFILE, &have);
        std::fprintf(stderr, "could not open tunnel %zu (descriptor limit %llu per process); measuring at %zu\n",
                     tunnels.size(), static_cast<unsigned long long>(have.rlim_cur), tunnels.size());
        capped = true;
        break;
      }
      tunnels.push_back(fd);
    }
    connections::Monitor monitor;
    monitor.switch_to(run.endpoint);
    double ours = 1e9, peer = 1e9, fetch = 1e9, parse = 1e9;
    std::size_t seen = 0, bytes = 0;
    std::string failure;
    for (int r = 0; r < rounds; ++r) {
      auto out = zv::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", "-H",
                                  "Authorization: Bearer " + run.endpoint.secret, url},
                                 std::chrono::seconds(60));
      if (!out || !out->status.success()) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
      }
      double t = 0;
      std::sscanf(out->out.c_str(), "%lf %zu", &t, &bytes);
      peer = std::min(peer, t);

      // Where a sample's time goes: the exchange with the core, then reading the list.
      {
        controller_http::Call call;
        call.path = "/connections";
        const auto f0 = std::chrono::steady_clock::now();
        auto outcome = run_on(runtime, controller_http::exchange(run.endpoint, call));
        const double fetched = seconds_since(f0);
        const auto p0 = std::chrono::steady_clock::now();
        if (outcome.reply) (void)connections::parse_frame(outcome.reply->body);
        fetch = std::min(fetch, fetched);
        parse = std::min(parse, seconds_since(p0));
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto frame = run_on(runtime, connections::sample(run.endpoint));
      const double took = seconds_since(t0);
      if (!frame) {
        failure = frame.error() + " after " + std::to_string(static_cast<int>(took * 1000)) + " ms";
        continue;
      }
      seen = frame->connections.size();
      monitor.accept(std::move(*frame), connections::Clock::now());
      ours = std::min(ours, seconds_since(t0));
    }
    if (!failure.empty()) {
      std::printf("%16zu | failed: %s | peer %.1f ms\n", target, failure.c_str(), peer * 1000);
      continue;
    }
    std::printf("%16zu | %34.1f | %13.1f | %10zu | %8.1f | %8.1f\n", seen, ours * 1000, peer * 1000, bytes / 1024,
                fetch * 1000, parse * 1000);
    const std::string figure = "connection list sample, " + std::to_string(seen) + " connections, ms";
    bench::report(figure, "ours", ours * 1000);
    bench::report(figure, "peer curl GET", peer * 1000);
    bench::report_goal(figure, "reported");
    if (capped) break;
  }
  for (int fd : tunnels) ::close(fd);
  return 0;
}
