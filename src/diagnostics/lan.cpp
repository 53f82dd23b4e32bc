/*
 * Finds this machine's private IPv4 addresses by running the system's ip tool and filtering its
 * JSON. discover() spawns the tool, drains its pipe on a detached thread while polling for exit,
 * and hands the finished text to from_ip_output(), which needs no process and can be used alone.
 * That function picks links by type and flags, then applies the name and address-range filters
 * before sorting. Failures along the way collapse into one error key, while a run that finds
 * nothing suitable succeeds with an empty list.
 */
#include "src/diagnostics/lan.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "common/process.hpp"

namespace lan {

namespace {

constexpr const char* kFailed = "native.networkInfoReadFailed";

bool private_v4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  const auto b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::filesystem::path ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

}  // namespace

// Matches by prefix after ASCII lowercasing, so "Docker0" and "tunl0" are refused. "lo" is
// compared whole and "br-" keeps its dash, so a plain bridge named "br0" still passes.
bool usable_interface(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.empty() || lower == "lo") return false;
  static constexpr std::array<std::string_view, 18> kPrefixes = {
      "lo0",  "loopback", "utun",  "tun",   "tap",  "wg",     "tailscale", "br-", "docker",
      "veth", "virbr",    "vmnet", "vbox",  "bridge", "awdl", "llw",       "gif", "stf"};
  for (auto prefix : kPrefixes)
    if (lower.starts_with(prefix)) return false;
  return true;
}

// Only a document that is not a JSON array is an error; a link or address of the wrong shape is
// skipped and the rest still count.
zv::Result<std::vector<LanAddress>> from_ip_output(std::string_view output) {
  zv::json root = zv::json::parse(output, nullptr, false);
  if (root.is_discarded() || !root.is_array()) return zv::fail(kFailed);
  std::vector<LanAddress> found;
  for (const auto& link : root) {
    if (!link.is_object()) continue;
    auto name = link.find("ifname");
    auto type = link.find("link_type");
    auto flags = link.find("flags");
    if (name == link.end() || !name->is_string()) continue;
    if (type == link.end() || !type->is_string() || type->get<std::string>() != "ether") continue;
    if (flags == link.end() || !flags->is_array() || flags->empty()) continue;
    bool up = false, p2p = false;
    for (const auto& f : *flags) {
      if (!f.is_string()) continue;
      up = up || f.get<std::string>() == "UP";
      p2p = p2p || f.get<std::string>() == "POINTOPOINT";
    }
    if (!up || p2p) continue;
    auto addresses = link.find("addr_info");
    if (addresses == link.end() || !addresses->is_array()) continue;
    for (const auto& a : *addresses) {
      if (!a.is_object()) continue;
      auto family = a.find("family");
      auto scope = a.find("scope");
      auto local = a.find("local");
      // Comparing a JSON value with a literal is just unequal for other types, but `local` needs
      // the string check because get() would throw.
      if (family == a.end() || *family != "inet" || scope == a.end() || *scope != "global" || local == a.end() ||
          !local->is_string())
        continue;
      found.push_back({name->get<std::string>(), local->get<std::string>()});
    }
  }
  std::erase_if(found, [](const LanAddress& a) { return !usable_interface(a.interface) || !private_v4(a.ip); });
  std::stable_sort(found.begin(), found.end(), [](const LanAddress& a, const LanAddress& b) {
    if (a.interface != b.interface) return a.interface < b.interface;
    return a.ip < b.ip;
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > kMaxAddresses) found.resize(kMaxAddresses);
  return found;
}

zv::Result<std::vector<LanAddress>> discover(const std::filesystem::path& program) {
  zv::SpawnOptions options;
  options.capture_stdout = true;
  options.null_output = true;  // standard error to the null device
  auto child = zv::spawn({(program.empty() ? ip_program() : program).string(), "-j", "-4", "address", "show", "up",
                          "scope", "global"},
                         options);
  if (!child) return zv::fail(kFailed);
  const int fd = child->release_stdout();
  if (fd < 0) return zv::fail(kFailed);

  // The reader owns the pipe and may outlive this call when the child hangs on to it.
  auto read = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = read->get_future();
  // Reading runs beside the wait below because a child that fills the pipe would block and never
  // exit.
  std::thread([fd, read] {
    std::string out;
    char buf[16384];
    bool failed = false;
    while (out.size() < kOutputLimit) {
      // The loop condition keeps the subtraction above zero, and the smaller size stops `out` from
      // passing kOutputLimit.
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kOutputLimit - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An empty optional marks a read error, which keeps it apart from a child that printed
    // nothing.
    read->set_value(failed ? std::nullopt : std::optional<std::string>(std::move(out)));
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string output;
  for (;;) {
    if (auto status = child->try_wait()) {
      if (!status->success()) return zv::fail(kFailed);
      // The child has exited, but another process may still hold the pipe's write end, so the wait
      // for end of file is bounded too.
      if (result.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) return zv::fail(kFailed);
      auto bytes = result.get();
      // Bytes that are not UTF-8 fail the JSON parse below.
      if (!bytes) return zv::fail(kFailed);
      output = std::move(*bytes);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->signal(SIGKILL);
      // Reaps the killed child so that it does not stay behind as a zombie.
      child->wait();
      return zv::fail(kFailed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return from_ip_output(output);
}

zv::ordered_json to_json(const std::vector<LanAddress>& list) {
  zv::ordered_json out = zv::ordered_json::array();
  for (const auto& a : list) {
    zv::ordered_json item = zv::ordered_json::object();
    item["interface"] = a.interface;
    item["ip"] = a.ip;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace lan
