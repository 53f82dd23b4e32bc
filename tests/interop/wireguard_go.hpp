// Debian's wireguard-go as the peer of our WireGuard endpoint, for the interop test and the WireGuard
// bench: a network namespace of the caller's own joined by a veth pair to a second one ("the peer's"),
// wireguard-go on /dev/net/tun configured with wireguard-tools' `wg`, and an HTTP server that serves a
// fixed blob repeated to any length, bound to every address of the namespace it is made in.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/process.hpp"

namespace zv::test::wg_peer {

using namespace std::chrono_literals;

// The link between the two namespaces, and the tunnel's addresses inside them.
inline constexpr char kHere[] = "10.213.0.1";
inline constexpr char kThere[] = "10.213.0.2";
inline constexpr char kServer4[] = "10.214.0.1", kClient4[] = "10.214.0.2", kPeerClient4[] = "10.214.0.3";
inline constexpr char kServer6[] = "fd14::1", kClient6[] = "fd14::2", kPeerClient6[] = "fd14::3";

inline bool run_ok(const std::vector<std::string>& argv) {
  auto r = run_command(argv, 20s);
  return r && r->status.success();
}

// Polls `done` until it holds or `limit` passes.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The calling thread moves into a new network namespace (threads it starts later follow it), and a
// second, named one is joined to it; both go away with the object, the caller's thread back where it was.
class Namespaces {
 public:
  Namespaces() : peer_(fmt::format("zvwg-{}", ::getpid())) {
    if (::geteuid() != 0) {
      skip_ = "needs root for network namespaces";
      return;
    }
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      skip_ = "cannot make a network namespace";
      return;
    }
    made_ = run_ok({"ip", "netns", "add", peer_});
    bool ok = made_ && run_ok({"ip", "link", "set", "lo", "up"}) &&
              run_ok({"ip", "link", "add", "zvwa", "type", "veth", "peer", "name", "zvwb", "netns", peer_}) &&
              run_ok({"ip", "addr", "add", std::string(kHere) + "/24", "dev", "zvwa"}) &&
              run_ok({"ip", "link", "set", "zvwa", "up"}) && run_ok({"ip", "-n", peer_, "link", "set", "lo", "up"}) &&
              run_ok({"ip", "-n", peer_, "addr", "add", std::string(kThere) + "/24", "dev", "zvwb"}) &&
              run_ok({"ip", "-n", peer_, "link", "set", "zvwb", "up"});
    // The kernel takes the link into service a moment after "up".
    ok = ok && wait_until([&] {
           auto a = run_command({"ip", "-o", "link", "show", "dev", "zvwa"}, 10s);
           auto b = run_command({"ip", "-n", peer_, "-o", "link", "show", "dev", "zvwb"}, 10s);
           return a && b && a->out.find("state UP") != std::string::npos && b->out.find("state UP") != std::string::npos;
         }, 5s);
    if (!ok) error_ = "could not set up the namespaces and their link";
  }
  ~Namespaces() {
    if (original_ >= 0) {
      (void)::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    if (made_) (void)run_command({"ip", "netns", "del", peer_}, 20s);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Why the machine cannot run this (the test skips), or why setting up failed (the test fails).
  [[nodiscard]] const std::optional<std::string>& skip() const { return skip_; }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] const std::string& peer() const { return peer_; }

 private:
  std::string peer_;
  int original_ = -1;
  bool made_ = false;
  std::optional<std::string> skip_, error_;
};

// CPU seconds (user and system) a process has used so far; 0 when it is gone.
inline double process_cpu_seconds(pid_t pid) {
  // Read without a stream: a process exiting during the read fails it with ESRCH, which a stream throws.
  auto read = zv::read_file_limited(fmt::format("/proc/{}/stat", pid), 1 << 16);
  if (!read) return 0;
  const std::string& stat = *read;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime, the 14th and 15th fields of the file, are the 12th and 13th after the name.
  for (int i = 0; i < 13 && rest >> field; ++i) {
    if (i == 11 || i == 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct PeerEntry {
  std::string public_key;  // base64
  std::vector<std::string> allowed_ips;
  std::string endpoint;    // empty: learnt from the peer's first message
};

// One wireguard-go interface `name` in namespace `ns` (empty: the caller's), with its private key, its
// listening port, addresses and peers; it can be stopped and started again with the same settings.
class WireGuardGo {
 public:
  WireGuardGo(std::string ns, std::string name, std::string private_key, uint16_t port,
              std::vector<std::string> addresses, std::vector<PeerEntry> peers)
      : ns_(std::move(ns)), name_(std::move(name)), port_(port), addresses_(std::move(addresses)),
        peers_(std::move(peers)) {
    key_file_ = dir_.path() / "private.key";
    std::ofstream(key_file_) << private_key << "\n";
    std::filesystem::permissions(key_file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~WireGuardGo() { stop(); }

  // Starts the program and configures it; false (with `error`) when any step fails.
  bool start() {
    std::vector<std::string> argv = in_ns({"wireguard-go", "-f", name_});
    SpawnOptions so;
    so.output_fd = log_fd();
    auto c = spawn(argv, so);
    if (!c) return failed("start wireguard-go: " + c.error());
    child_ = std::move(*c);
    const auto socket = std::filesystem::path("/var/run/wireguard") / (name_ + ".sock");
    if (!wait_until([&] { return std::filesystem::exists(socket) || child_.try_wait().has_value(); }, 10s) ||
        !std::filesystem::exists(socket)) {
      return failed("wireguard-go did not open its control socket");
    }
    std::vector<std::string> wg = {"wg", "set", name_, "private-key", key_file_.string(), "listen-port",
                                   std::to_string(port_)};
    for (const auto& p : peers_) {
      wg.insert(wg.end(), {"peer", p.public_key, "allowed-ips", fmt::format("{}", fmt::join(p.allowed_ips, ","))});
      if (!p.endpoint.empty()) wg.insert(wg.end(), {"endpoint", p.endpoint});
    }
    if (!run_ok(in_ns(wg))) return failed("wg set failed");
    for (const auto& a : addresses_) {
      if (!run_ok(ip({"addr", "add", a, "dev", name_}))) return failed("ip addr add " + a + " failed");
    }
    if (!run_ok(ip({"link", "set", name_, "up"}))) return failed("ip link set up failed");
    // IPv6 addresses answer only once duplicate address detection has passed.
    if (!wait_until([&] {
          auto r = run_command(ip({"-6", "addr", "show", "dev", name_}), 10s);
          return r && r->out.find("tentative") == std::string::npos;
        }, 10s)) {
      return failed("the IPv6 address stays tentative");
    }
    return true;
  }

  // Ends the program (its interface goes with it) and waits until it is gone.
  void stop() {
    if (child_.pid() > 0 && !child_.try_wait()) child_.terminate();
    child_ = Child();
    const auto socket = std::filesystem::path("/var/run/wireguard") / (name_ + ".sock");
    (void)wait_until([&] { return !std::filesystem::exists(socket); }, 5s);
  }

  // CPU seconds the program has used so far (user and system), 0 when it is not running.
  [[nodiscard]] double cpu_seconds() const { return child_.pid() > 0 ? process_cpu_seconds(child_.pid()) : 0; }
  [[nodiscard]] pid_t pid() const { return child_.pid(); }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string log() const {
    std::ifstream f(dir_.path() / "wireguard-go.log");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

 private:
  std::vector<std::string> in_ns(std::vector<std::string> argv) const {
    if (!ns_.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return argv;
  }
  std::vector<std::string> ip(std::vector<std::string> args) const {
    if (!ns_.empty()) args.insert(args.begin(), {"-n", ns_});
    args.insert(args.begin(), "ip");
    return args;
  }
  int log_fd() {
    if (log_fd_ < 0) {
      log_fd_ = ::open((dir_.path() / "wireguard-go.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    return log_fd_;
  }
  bool failed(std::string why) {
    error_ = std::move(why) + "\n" + log();
    return false;
  }

  TempDir dir_{"zv-wggo"};
  std::string ns_, name_;
  uint16_t port_;
  std::vector<std::string> addresses_;
  std::vector<PeerEntry> peers_;
  std::filesystem::path key_file_;
  Child child_;
  int log_fd_ = -1;
  std::string error_;
};

// Serves GET /bytes/N over HTTP/1.1, one connection at a time: N bytes of `blob` repeated, then the
// connection closes; PUT /sink/N takes N bytes and answers with an empty body, PUT /digest/N with the
// SHA-256 of them (in hex). Listens on `port` of every address (IPv4 and IPv6) of the namespace that is
// current where `open` runs.
class BytesServer {
 public:
  explicit BytesServer(std::string blob) : blob_(std::move(blob)) {}
  ~BytesServer() { stop(); }

  // Opens the listening socket in the calling thread's namespace.
  bool open(uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }

  // Serves until `stop`, on the calling thread.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_ || errno != EINTR) return;
        continue;
      }
      serving_ = c;
      if (stopping_) ::shutdown(c, SHUT_RDWR);
      answer(c);
      serving_ = -1;
      ::close(c);
    }
  }

  // Serves on a thread of its own, which opens the socket in the named namespace first.
  bool start_in(const std::string& ns, uint16_t port) {
    std::atomic<int> opened{0};
    thread_ = std::thread([this, ns, port, &opened] {
      int f = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = f >= 0 && ::setns(f, CLONE_NEWNET) == 0 && open(port);
      if (f >= 0) ::close(f);
      opened = ok ? 1 : 2;
      if (ok) serve();
    });
    (void)wait_until([&] { return opened.load() != 0; }, 10s);
    return opened.load() == 1;
  }

  void stop() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    // A connection being answered ends too, whatever its client does.
    if (int c = serving_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // What /bytes/N answers with.
  [[nodiscard]] std::string expected(size_t n) const {
    std::string out;
    out.reserve(n);
    while (out.size() < n) out.append(blob_, 0, std::min(blob_.size(), n - out.size()));
    return out;
  }

 private:
  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    std::string body;
    const bool digest = head.rfind("PUT /digest/", 0) == 0;
    if (digest || head.rfind("PUT /sink/", 0) == 0) {
      // Takes N bytes after the head, then answers.
      size_t want = std::stoull(head.substr(digest ? 12 : 10));
      const size_t body_at = head.find("\r\n\r\n") + 4;
      size_t got = head.size() - body_at;
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
      EVP_DigestUpdate(hash.get(), head.data() + body_at, got);
      std::vector<char> sink(256 << 10);
      while (got < want) {
        ssize_t n = ::read(c, sink.data(), std::min(sink.size(), want - got));
        if (n <= 0) return;
        if (digest) EVP_DigestUpdate(hash.get(), sink.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
      }
      if (digest) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(hash.get(), md, &size);
        body = hex_encode(std::string_view(reinterpret_cast<const char*>(md), size));
      }
    } else if (head.rfind("GET /bytes/", 0) == 0) {
      length = std::stoull(head.substr(11));
    }
    std::string reply =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", length + body.size(), body);
    if (!write_all(c, reply.data(), reply.size())) return;
    for (size_t sent = 0; sent < length;) {
      size_t at = sent % blob_.size();
      size_t n = std::min(blob_.size() - at, length - sent);
      if (!write_all(c, blob_.data() + at, n)) return;
      sent += n;
    }
  }
  static bool write_all(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  std::string blob_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> serving_{-1};  // the connection being answered
  std::thread thread_;
};

}  // namespace zv::test::wg_peer
