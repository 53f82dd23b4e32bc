/*
 * Finds the processes listening on a TCP port by matching socket inodes from the kernel's TCP
 * tables against each process's open descriptors, and frees the port with signals and trial binds.
 * reclaim() stops copies of our own core directly, while Reclaimer::inspect() stores the foreign
 * holders with a token that Reclaimer::release() must be given back for the same port and address.
 * Both roads end in stop_targets(), which compares its targets with a new reading before it
 * signals. The IPC bodies at the end take the Core lock first and the Reclaimer's mutex second.
 */
#include "src/lifecycle/port_reclaim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "common/encoding.hpp"
#include "common/process.hpp"
#include "src/lifecycle/proxy_conflict.hpp"
#include "tun-service/src/message.hpp"
#include "tun-service/src/utf8.hpp"

namespace port_reclaim {

namespace fs = std::filesystem;

namespace {

// Entries must be lower case and without ".exe", because Listener::eligible() folds a name to that
// form before it compares.
constexpr std::array<std::string_view, 15> kProtected = {
    "csrss",   "lsass",        "system",        "launchd",        "systemd",
    "wininit", "svchost",      "winlogon",      "zorvantel",      "kernel_task",
    "loginwindow", "windowserver", "vesmark-client", "vesmark-tun-service", "system idle process"};

// With one poll every 40 ms, the TERM phase has room for about 30 rounds and the settle phase for
// about 20.
constexpr std::chrono::milliseconds kTermPhase{1200};
constexpr std::chrono::milliseconds kSettlePhase{800};
constexpr std::chrono::milliseconds kStep{40};

// `ok` tells a file that cannot be opened from an empty one. The stream is read to its end because
// /proc files report a size of zero.
std::string read_text(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The views point into `line`, so the caller's buffer must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be a number that fits T: "12a" gives none, and so does "70000" for a
  // 16-bit port.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Socket inodes of listening TCP sockets on `port` from one /proc/net table.
void collect_inodes(const fs::path& table, std::uint16_t port, std::set<std::uint64_t>& inodes) {
  bool ok = false;
  const std::string text = read_text(table, ok);
  if (!ok) return;
  std::istringstream lines(text);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    // The first line of the table holds the column titles.
    if (std::exchange(header, false)) continue;
    auto f = fields(line);
    // State 0A is a listening socket. The inode is the tenth column, so shorter lines are dropped
    // before f[9] is read.
    if (f.size() < 10 || f[3] != "0A") continue;
    const auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // The port is in hexadecimal after the last colon: "0100007F:1ED2" gives "1ED2", which is
    // 7890.
    const auto hex = f[1].substr(colon + 1);
    if (hex.size() > 4) continue;
    auto local = parse_number<std::uint16_t>(hex, 16);
    if (!local || *local != port) continue;
    auto inode = parse_number<std::uint64_t>(f[9]);
    // Inode 0 belongs to no open descriptor and could never match one.
    if (inode && *inode != 0) inodes.insert(*inode);
  }
}

std::optional<std::uint64_t> socket_inode(const std::string& target) {
  constexpr std::string_view prefix = "socket:[";
  // The shortest accepted target is ten characters, such as "socket:[5]": the prefix, one digit
  // and the bracket.
  if (target.size() < prefix.size() + 2 || target.compare(0, prefix.size(), prefix) != 0 || target.back() != ']')
    return std::nullopt;
  std::string_view digits(target.data() + prefix.size(), target.size() - prefix.size() - 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return parse_number<std::uint64_t>(digits);
}

std::string start_time_of(const fs::path& stat_file) {
  bool ok = false;
  const std::string text = read_text(stat_file, ok);
  if (!ok) return {};
  // The program name stands in parentheses and may itself contain spaces or ')', so columns are
  // counted only after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  auto f = fields(std::string_view(text).substr(close + 1));
  if (f.size() < 20) return {};
  if (!parse_number<std::uint64_t>(f[19])) return {};
  // The first column after the name is field 3 of the file, so index 19 is field 22.
  return std::string(f[19]);
}

std::string_view last_component(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Equality covers pid, name and start time, so a new process that got an old pid does not match.
bool identical_to_any(const Listener& target, const std::vector<Listener>& list) {
  return std::any_of(list.begin(), list.end(), [&](const Listener& l) { return l == target; });
}

// Returns 16 random bytes as hex, or an empty string when the system gives none; inspect() turns
// the empty string into an error. The loop is there because getrandom may deliver fewer bytes than
// asked.
std::string new_token() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got <= 0) return {};
    filled += static_cast<size_t>(got);
  }
  return zv::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

bool Listener::eligible() const {
  // Without a start time a reused pid could not be told from the original process, so such a
  // listener is never signalled.
  if (pid < 5 || pid == static_cast<std::uint32_t>(::getpid()) || start_time.empty()) return false;
  // Folds the name to the form kProtected uses: "SvcHost.exe" becomes "svchost".
  std::string normal = lower(last_component(name));
  while (ends_with(normal, ".exe")) normal.resize(normal.size() - 4);
  if (normal.empty()) return true;
  return std::find(kProtected.begin(), kProtected.end(), normal) == kProtected.end();
}

zv::ordered_json to_json(const Listener& listener) {
  zv::ordered_json out = zv::ordered_json::object();
  out["pid"] = listener.pid;
  out["name"] = listener.name;
  return out;
}

zv::ordered_json to_json(const Conflict& conflict) {
  zv::ordered_json out = zv::ordered_json::object();
  out["port"] = conflict.port;
  out["token"] = conflict.token;
  out["listeners"] = zv::ordered_json::array();
  for (const auto& l : conflict.listeners) out["listeners"].push_back(to_json(l));
  return out;
}

// Collects the listening inodes of both address families first, then walks the numeric directories
// for processes that hold one of them. Processes that cannot be inspected are left out, so an
// empty result does not prove that the port is free.
std::vector<Listener> listeners_in(const std::string& proc_root, std::uint16_t port) {
  const fs::path root(proc_root);
  std::set<std::uint64_t> inodes;
  collect_inodes(root / "net" / "tcp", port, inodes);
  collect_inodes(root / "net" / "tcp6", port, inodes);
  std::vector<Listener> out;
  if (inodes.empty()) return out;

  std::error_code ec;
  fs::directory_iterator entries(root, ec);
  if (ec) return out;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    auto pid = parse_number<std::uint32_t>(entry);
    if (!pid) continue;
    const fs::path process = it->path();
    std::error_code fd_ec;
    fs::directory_iterator fds(process / "fd", fd_ec);
    // Reading another user's descriptors normally needs extra rights; such a process is skipped
    // and the walk goes on.
    if (fd_ec) continue;
    bool holds = false;
    for (auto fd = fds; fd != fs::directory_iterator(); fd.increment(fd_ec)) {
      if (fd_ec) break;
      std::error_code link_ec;
      const auto target = fs::read_symlink(fd->path(), link_ec);
      if (link_ec) continue;
      auto inode = socket_inode(target.string());
      if (inode && inodes.count(*inode)) {
        holds = true;
        // One matching descriptor is enough, so a process with several sockets on the port is
        // listed once.
        break;
      }
    }
    if (!holds) continue;
    std::error_code exe_ec;
    const auto exe = fs::read_symlink(process / "exe", exe_ec);
    if (exe_ec) continue;
    const std::string name = exe.filename().string();
    if (name.empty()) continue;
    // A start time that cannot be read stays empty and makes the entry ineligible, but the entry
    // is still reported.
    out.push_back(Listener{*pid, utf8::lossy(name), start_time_of(process / "stat")});
  }
  return out;
}

std::vector<Listener> listeners(std::uint16_t port) { return listeners_in("/proc", port); }

bool is_own_core(std::string_view name) {
  std::string_view base = last_component(name);
  // The kernel puts " (deleted)" at the very end of the link target, so it has to go before ".exe"
  // can be seen: "vesmark-core.exe (deleted)" is reduced to "vesmark-core".
  if (ends_with(base, " (deleted)")) base.remove_suffix(10);
  if (base.size() >= 4 && lower(base.substr(base.size() - 4)) == ".exe") base.remove_suffix(4);
  const std::string folded = lower(base);
  if (folded == "vesmark-core") return true;
  // The prefix of 13 characters includes the second hyphen, so "vesmark-core-x64" matches and
  // "vesmark-core2" does not.
  return folded.size() >= 13 && folded.compare(0, 13, "vesmark-core-") == 0;
}

void signal(std::uint32_t pid, const char* signal_argument) {
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  if (auto tool = zv::spawn({"/bin/kill", signal_argument, std::to_string(pid)}, quiet)) tool->wait();
}

// SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken. An address that
// is not dotted IPv4 gives false, just like an occupied port.
bool available(std::uint16_t port, const std::string& bind_address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool parsed = ::inet_pton(AF_INET, bind_address.c_str(), &address.sin_addr) == 1;
  // On Linux two sockets with SO_REUSEADDR may both bind a port while neither listens, so the
  // trial also has to listen.
  const bool bound =
      parsed && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

std::vector<std::uint32_t> stop_targets(std::uint16_t port, const std::string& bind_address,
                                        const std::vector<Listener>& targets) {
  std::vector<std::uint32_t> signalled;
  if (targets.empty()) return signalled;
  auto was_signalled = [&](std::uint32_t pid) {
    return std::find(signalled.begin(), signalled.end(), pid) != signalled.end();
  };

  auto deadline = std::chrono::steady_clock::now() + kTermPhase;
  for (;;) {
    // One reading serves the whole round. A target that no longer matches it gets no signal in
    // this round.
    const auto fresh = listeners(port);
    for (const auto& target : targets) {
      if (!target.eligible() || was_signalled(target.pid) || !identical_to_any(target, fresh)) continue;
      signal(target.pid, "-TERM");
      signalled.push_back(target.pid);
    }
    // Tested after the signals, so the targets get at least one pass even when the port is already
    // free.
    if (available(port, bind_address) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStep);
  }

  // KILL goes only to targets that had their TERM, and the listeners are read again for each one
  // because an earlier KILL or a late exit may have changed them.
  for (const auto& target : targets) {
    if (!target.eligible() || !was_signalled(target.pid)) continue;
    if (identical_to_any(target, listeners(port))) signal(target.pid, "-KILL");
  }

  deadline = std::chrono::steady_clock::now() + kSettlePhase;
  while (!available(port, bind_address) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kStep);

  // Success is judged by who still listens, not by whether the process has ended: one that closed
  // its socket but keeps running counts as stopped.
  const auto last = listeners(port);
  std::vector<std::uint32_t> stopped;
  for (auto pid : signalled) {
    const bool still = std::any_of(targets.begin(), targets.end(),
                                   [&](const Listener& t) { return t.pid == pid && identical_to_any(t, last); });
    if (!still) stopped.push_back(pid);
  }
  return stopped;
}

std::vector<std::uint32_t> reclaim(std::uint16_t port, const std::string& bind_address) {
  // Ports below 1024 are never reclaimed, and a port that can be bound needs no work.
  if (port < 1024 || available(port, bind_address)) return {};
  std::vector<Listener> targets;
  for (auto& l : listeners(port))
    if (l.eligible() && is_own_core(l.name)) targets.push_back(std::move(l));
  return stop_targets(port, bind_address, targets);
}

std::string port_error(std::string_view key, std::uint16_t port) {
  return message::msg(key, {{"port", zv::json(port)}});
}

zv::Result<std::optional<Conflict>> Reclaimer::inspect(std::uint16_t port, const std::string& bind_address) {
  std::lock_guard lock(mutex_);
  // Cleared before any check, so each new inspection voids the previous token even when it ends in
  // an error.
  pending_.reset();
  if (port <= 1023) return zv::fail("settings.portInvalid");
  if (available(port, bind_address)) return std::optional<Conflict>{};
  // Our own cores are left out because release() stops them through reclaim() without consent.
  std::vector<Listener> others;
  for (auto& l : listeners(port))
    if (!is_own_core(l.name)) others.push_back(std::move(l));
  if (!others.empty()) {
    // One protected holder refuses the whole request, since stopping the others would still leave
    // the port taken.
    if (!std::all_of(others.begin(), others.end(), [](const Listener& l) { return l.eligible(); }))
      return zv::fail(port_error("native.portOwnerProtected", port));
    std::string token = new_token();
    if (token.empty()) return zv::fail("native.trafficSecretFailed");
    // The listeners and token are copied here before the next line moves them into the Conflict,
    // so release() can compare against exactly what was shown.
    pending_ = Pending{bind_address, token, others, Clock::now(), port};
    return std::optional<Conflict>(Conflict{port, std::move(token), std::move(others)});
  }
  // No foreign holder was seen. If one of our own cores holds the port, no consent is needed;
  // otherwise the holder could not be identified and that is an error.
  const auto fresh = listeners(port);
  if (std::any_of(fresh.begin(), fresh.end(), [](const Listener& l) { return is_own_core(l.name); }))
    return std::optional<Conflict>{};
  return zv::fail(port_error("native.portOwnerUnknown", port));
}

zv::Result<std::vector<std::uint32_t>> Reclaimer::release(std::uint16_t port, const std::string& bind_address,
                                                          const std::string& token, Clock::time_point now) {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    // The token is spent by any attempt, even one with the wrong port or token. The mutex is free
    // again before the slow work of signalling starts.
    pending = std::exchange(pending_, std::nullopt);
  }
  if (!pending || pending->port != port || pending->bind_address != bind_address || pending->token != token ||
      now - pending->created > kTokenLifetime)
    return zv::fail("native.portConflictChanged");
  // A foreign process that was not in the inspection voids the consent. Holders that have left
  // since then do no harm.
  for (const auto& l : listeners(port)) {
    if (!is_own_core(l.name) && !identical_to_any(l, pending->listeners)) return zv::fail("native.portConflictChanged");
  }
  auto stopped = stop_targets(port, bind_address, pending->listeners);
  // Our own cores were not part of the consent list, so they are stopped in a second pass.
  for (auto pid : reclaim(port, bind_address)) stopped.push_back(pid);
  // Whatever was stopped, only a successful trial bind counts as a release.
  if (!available(port, bind_address)) return zv::fail(port_error("native.portReleaseFailed", port));
  return stopped;
}

namespace {

// The checks both commands share; the port and bind address on success.
zv::Result<std::pair<std::uint16_t, std::string>> command_target(Guarded<Core>::Lock& lock) {
  // A poisoned lock is answered like a running transition, before any other field of Core is read.
  if (lock.poisoned() || connection::is_busy(lock->phase)) return zv::fail("native.connectionBusy");
  if (!lock->profile_path) return zv::fail("native.importSubscriptionFirst");
  return std::pair{lock->network_settings.proxy_port, lock->network_settings.listen_address()};
}

}  // namespace

zv::Result<zv::ordered_json> inspect_proxy_port(Guarded<Core>& core, Reclaimer& reclaimer) {
  auto lock = core.lock();
  auto target = command_target(lock);
  if (!target) return std::move(target).take_error();
  auto [port, address] = *target;
  auto inspected = reclaimer.inspect(port, address);
  if (!inspected) return std::move(inspected).take_error();
  // JSON null tells the caller that there is nothing to ask the user.
  if (!*inspected) return zv::ordered_json(nullptr);
  // Looked up only once a conflict exists. A finding replaces the conflict in the answer, so the
  // token is not handed out.
  if (auto detail = proxy_conflict::detail(port))
    return zv::fail(message::msg("native.otherProxyInUse", {{"detail", message::text(*detail)}}));
  return to_json(**inspected);
}

zv::Result<zv::ordered_json> release_proxy_port(Guarded<Core>& core, Reclaimer& reclaimer, const std::string& token) {
  auto lock = core.lock();
  auto target = command_target(lock);
  if (!target) return std::move(target).take_error();
  auto [port, address] = *target;
  auto released = reclaimer.release(port, address, token);
  if (!released) return std::move(released).take_error();
  // Logged only when a process was really stopped; a port that had become free by itself leaves no
  // entry.
  if (!released->empty()) remember(*lock->logs, port_error("log.proxyPortReclaimed", port));
  return zv::ordered_json(nullptr);
}

}  // namespace port_reclaim
