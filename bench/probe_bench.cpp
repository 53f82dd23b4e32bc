// Start of a probe session as the nodes page meets it: probe::begin with 1, 64 and 512 nodes, from the
// call until the probe core's readiness marker proves every node inbound is listening (the call returns
// then), for trojan over verified TLS and for shadowsocks nodes. Next to it, in the same run, Debian's v2ray
// started with the same inbound-per-node layout (one SOCKS inbound routed to each trojan node) and timed
// until every one of its ports accepts, and our core alone on the configuration begin_probe writes, timed
// until its marker is complete (the rest of begin_probe is the client's own part). Every round is printed. Usage: probe_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "relay_bench.hpp"
#include "src/diagnostics/probe.hpp"

using namespace bench;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The user's profile as the client holds it: n nodes of one kind, a selector over them and direct.
zv::json profile(int n, bool tls) {
  zv::json outbounds = zv::json::array();
  std::vector<std::string> tags;
  for (int i = 0; i < n; ++i) {
    const std::string tag = fmt::format("node {}", i);
    tags.push_back(tag);
    if (tls) {
      outbounds.push_back({{"type", "trojan"}, {"tag", tag}, {"server", fmt::format("node{}.example.com", i)},
                           {"server_port", 443}, {"password", fmt::format("p{}", i)},
                           {"tls", {{"enabled", true}, {"server_name", fmt::format("node{}.example.com", i)}}}});
    } else {
      outbounds.push_back({{"type", "shadowsocks"}, {"tag", tag}, {"server", fmt::format("node{}.example.com", i)},
                           {"server_port", 8388}, {"method", "aes-256-gcm"}, {"password", fmt::format("p{}", i)}});
    }
  }
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return {{"log", {{"level", "error"}}}, {"outbounds", outbounds}};
}

std::vector<std::string> node_tags(int n) {
  std::vector<std::string> tags;
  for (int i = 0; i < n; ++i) tags.push_back(fmt::format("node {}", i));
  return tags;
}

// n distinct free loopback ports: each is held until all are chosen, so none is handed out twice.
std::vector<uint16_t> distinct_ports(int n) {
  std::vector<int> held;
  std::vector<uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    uint16_t p = 0;
    int fd = listen_on(p);
    if (fd < 0) break;
    held.push_back(fd);
    ports.push_back(p);
  }
  for (int fd : held) ::close(fd);
  return ports;
}

double time_ours(const std::string& config, const std::vector<std::string>& tags) {
  auto t0 = Clock::now();
  auto id = probe::begin(config, tags);
  const double ms = ms_since(t0);
  if (!id) {
    std::fprintf(stderr, "begin_probe failed: %s\n", id.error().c_str());
    return -1;
  }
  probe::end(*id);
  return ms;
}

// The core alone on the configuration begin_probe writes for these nodes: from its start until its
// readiness marker is complete, so the difference to begin_probe is the client's own part.
double time_bare_core(Guard& guard, const fs::path& dir, const std::string& config, const std::vector<std::string>& tags) {
  const auto ports = distinct_ports(static_cast<int>(tags.size()));
  if (ports.size() != tags.size()) return -1;
  std::vector<std::pair<std::string, std::uint16_t>> nodes;
  for (std::size_t i = 0; i < tags.size(); ++i) nodes.emplace_back(tags[i], ports[i]);
  auto built = probe::isolated_config::build(zv::json::parse(config), nodes, {"bench", "bench-password"});
  if (!built) return -1;
  const fs::path file = dir / "bare-probe.json";
  const fs::path marker = dir / "bare-ready";
  std::error_code ec;
  fs::remove(marker, ec);
  std::ofstream(file) << built->dump();
  const std::string token = "bench-token";
  auto t0 = Clock::now();
  auto core = guard.spawn({"env", "ZORVANTEL_READY_FILE=" + marker.string(), "ZORVANTEL_READY_TOKEN=" + token,
                           VESMARK_CORE, "run", "-c", file.string()});
  if (!core) return -1;
  for (;;) {
    if (ms_since(t0) > 60000) return -1;
    std::ifstream in(marker);
    std::string seen((std::istreambuf_iterator<char>(in)), {});
    if (seen == token) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double ms = ms_since(t0);
  core->terminate();
  return ms;
}

double time_v2ray(Guard& guard, const fs::path& dir, int n) {
  const auto ports = distinct_ports(n);
  if (static_cast<int>(ports.size()) != n) return -1;
  zv::json inbounds = zv::json::array(), outbounds = zv::json::array(), rules = zv::json::array();
  for (int i = 0; i < n; ++i) {
    inbounds.push_back({{"tag", fmt::format("p{}", i)}, {"listen", "127.0.0.1"}, {"port", ports[i]},
                        {"protocol", "socks"}, {"settings", {{"udp", false}}}});
    outbounds.push_back(
        {{"tag", fmt::format("n{}", i)},
         {"protocol", "trojan"},
         {"settings",
          {{"servers", zv::json::array({{{"address", fmt::format("node{}.example.com", i)}, {"port", 443},
                                         {"password", fmt::format("p{}", i)}}})}}},
         {"streamSettings",
          {{"security", "tls"}, {"tlsSettings", {{"serverName", fmt::format("node{}.example.com", i)}}}}}});
    rules.push_back({{"type", "field"}, {"inboundTag", {fmt::format("p{}", i)}}, {"outboundTag", fmt::format("n{}", i)}});
  }
  zv::json config = {{"log", {{"loglevel", "none"}}},
                     {"inbounds", inbounds},
                     {"outbounds", outbounds},
                     {"routing", {{"rules", rules}}}};
  const fs::path file = dir / "v2ray-probe.json";
  std::ofstream(file) << config.dump();
  auto t0 = Clock::now();
  auto v2 = guard.spawn({"v2ray", "-config", file.string()});
  if (!v2) return -1;
  // Ready when every port accepts; ports are tried in order, each until it does.
  for (uint16_t port : ports) {
    for (;;) {
      if (ms_since(t0) > 60000) return -1;
      int fd = connect_to(port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const double ms = ms_since(t0);
  v2->terminate();
  return ms;
}

std::string rounds_text(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += x < 0 ? " FAILED" : fmt::format(" {:.1f}", x);
  return s;
}

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 5;
  Guard guard;
  zv::TempDir dir("zv-probe-bench");
  guard.remove_on_signal(dir.path());
  probe::set_core_program(fs::path(VESMARK_CORE));
  std::printf("== begin_probe: call to ready (readiness marker); v2ray: start until every node port accepts\n");
  std::printf("%-44s %6s  %-40s %8s\n", "configuration", "nodes", "round ms", "median");
  for (int n : {1, 64, 512}) {
    std::vector<double> trojan, ss, bare, v2;
    const std::string trojan_config = profile(n, true).dump();
    const std::string ss_config = profile(n, false).dump();
    const auto tags = node_tags(n);
    for (int r = 0; r < rounds; ++r) {
      trojan.push_back(time_ours(trojan_config, tags));
      ss.push_back(time_ours(ss_config, tags));
      bare.push_back(time_bare_core(guard, dir.path(), trojan_config, tags));
      v2.push_back(time_v2ray(guard, dir.path(), n));
    }
    std::printf("%-44s %6d  %-40s %8.1f\n", "begin_probe, trojan over verified TLS", n, rounds_text(trojan).c_str(),
                median(trojan));
    std::printf("%-44s %6d  %-40s %8.1f\n", "begin_probe, shadowsocks", n, rounds_text(ss).c_str(), median(ss));
    std::printf("%-44s %6d  %-40s %8.1f\n", "bare core, trojan over verified TLS", n, rounds_text(bare).c_str(),
                median(bare));
    if (median(trojan) > 0 && median(bare) > 0)
      std::printf("%-44s %6d  %-40s %8.2fx\n", "begin_probe / bare core (trojan)", n, "", median(trojan) / median(bare));
    std::printf("%-44s %6d  %-40s %8.1f\n", "v2ray, socks inbound per trojan/TLS node", n, rounds_text(v2).c_str(),
                median(v2));
    const std::string tls_figure = fmt::format("probe core ready, {} trojan/TLS nodes, ms", n);
    const std::string ss_figure = fmt::format("probe core ready, {} shadowsocks nodes, ms", n);
    for (double x : trojan) if (x >= 0) bench::report(tls_figure, "ours", x);
    for (double x : v2) if (x >= 0) bench::report(tls_figure, "peer v2ray", x);
    for (double x : ss) if (x >= 0) bench::report(ss_figure, "ours", x);
    // The client's part: begin_probe against the core alone on the same configuration.
    const std::string client_figure = fmt::format("probe client path beside the bare core, {} trojan/TLS nodes, ms", n);
    for (double x : trojan) if (x >= 0) bench::report(client_figure, "ours", x);
    for (double x : bare) if (x >= 0) bench::report(client_figure, "peer bare core", x);
    bench::report_goal(client_figure, "ratio <= 1.2");
    bench::report_goal(tls_figure, n == 512 ? "ours < 1000" : "reported");
    bench::report_goal(ss_figure, n == 512 ? "ours < 1000" : "reported");
  }
  std::printf("target: 512 nodes ready in well under 1 s\n");
  return 0;
}
