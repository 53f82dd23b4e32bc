/*
 * Carries out the privileged system work: replacing files, running tools, registering and removing
 * the service, starting and ending the core, and loading the firewall table. Registration asks
 * init_system which manager is in charge, stores the matching text constant with secure_write and
 * hands over to that manager's tool through run. SystemGuard takes the same route, with nft_rules
 * supplying the text and nft loading it. A stop signal only sets the process-wide flag; the loop
 * passed to serve has to watch it.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <thread>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "tun-service/src/config_checks.hpp"
#include "tun-service/src/protocol.hpp"
#include "tun-service/src/utf8.hpp"

namespace platform {

namespace fs = std::filesystem;
using zv::fail;
using zv::Result;
using zv::Status;

// KillMode=mixed sends the first SIGTERM to the service alone, so it can end the core itself, and
// TimeoutStopSec=8 leaves room for the roughly 2.4 s that terminate may take. Restart=on-failure
// leaves a clean exit stopped. The paths are spelled out, so a change of kRoot must be repeated
// here and in the OpenRC script.
const std::string_view kUnitText =
    "[Unit]\n"
    "Description=Vesmark TUN service\n"
    "After=network.target\n"
    "[Service]\n"
    "ExecStart=/opt/vesmark-tun/vesmark-tun-service --serve\n"
    "WorkingDirectory=/opt/vesmark-tun\n"
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "KillMode=mixed\n"
    "TimeoutStopSec=8\n"
    "UMask=0077\n"
    "NoNewPrivileges=true\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// supervise-daemon expects the command to stay in the foreground and starts it again after 3 s
// when it dies.
const std::string_view kScriptText =
    "#!/sbin/openrc-run\n"
    "name=\"vesmark-tun\"\n"
    "description=\"Vesmark TUN service\"\n"
    "supervisor=supervise-daemon\n"
    "command=\"/opt/vesmark-tun/vesmark-tun-service\"\n"
    "command_args=\"--serve\"\n"
    "respawn_delay=3\n"
    "\n"
    "depend() {\n"
    "\tneed net\n"
    "}\n";

fs::path root() { return fs::path(kRoot); }

namespace {

// Follows symbolic links, and any stat failure counts as absent, a dangling link or a denied path
// included.
bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Replaces the target in one step: readers see the old content or the new, never a part. The
// temporary file lies in the same directory, since rename cannot cross file systems; guard.nft is
// first written as guard.<id>.tmp. The umask can still take bits away from mode.
Status secure_write(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto id = protocol::random_id();
  if (!id) return std::move(id).take_error();
  fs::path temp = target;
  temp.replace_extension(*id + ".tmp");
  // O_EXCL refuses a name that already exists, so nothing is written into a file or link someone
  // else put there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(zv::os_error_text(errno));
  if (auto w = zv::write_all(fd, bytes); !w) {
    ::close(fd);
    return w;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int e = errno;
    ::close(fd);
    return fail(zv::os_error_text(e));
  }
  if (::close(fd) != 0) return fail(zv::os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(zv::os_error_text(errno));
  return {};
}

// Gives the whole file or an error; bytes read before a failure are dropped. An empty file gives
// an empty string.
Result<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(zv::os_error_text(errno));
  std::string out;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(zv::os_error_text(e));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// SHA-256 of the content as hex text, 64 characters long. The file is hashed in pieces, so its
// size does not matter for memory.
std::optional<std::string> file_digest(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::nullopt;
  }
  // Kept per thread, which takes 64 KiB off the stack without letting two threads share the
  // buffer.
  static thread_local std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {  // an interrupted read counts as a failure too: no half digest
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) return std::nullopt;
  return zv::hex_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

// Succeeds only when the tool exits successfully; otherwise its trimmed standard error becomes the
// message. Standard output is not looked at.
Status run(const std::vector<std::string>& argv) {
  // System tools run without a time limit of their own; a day stands in for "until it ends".
  auto r = zv::run_command(argv, std::chrono::hours(24));
  if (!r) return std::move(r).take_error();
  if (r->status.success()) return {};
  return fail(fmt::format("System service operation failed: {}", trim(utf8::lossy(r->err))));
}

// The first path wins when both exist. Fixed paths keep PATH from deciding which program runs as
// root.
Result<std::string> tool(std::string_view first, std::string_view second) {
  if (present(fs::path(first))) return std::string(first);
  if (present(fs::path(second))) return std::string(second);
  return fail(fmt::format("Required tool not found (looked for [\"{}\", \"{}\"])", first, second));
}

Status require_admin() {
  if (::geteuid() != 0) return fail(std::string(kAdminRequired));
  return {};
}

std::atomic<bool>& stop_flag() noexcept {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {
// A signal handler may do very little, so it just stores the flag and leaves the actual shutdown
// to the loop.
void on_stop_signal(int) { stop_flag().store(true); }
}  // namespace

// The handlers are in place before the loop starts. No SA_RESTART is set, so a signal can
// interrupt a blocking call with EINTR instead of leaving the loop asleep.
Status serve(const std::function<Status()>& loop) {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return loop();
}

// Only describes the command; nothing is started here. GODEBUG=netdns=go selects Go's own resolver
// over the C library's.
CoreCommand core_command(const fs::path& service_root) {
  CoreCommand c;
  c.argv = {(service_root / "vesmark-core").string()};
  c.options.cwd = service_root;
  c.options.ours = true;
  c.options.env = std::map<std::string, std::string>{{"GODEBUG", "netdns=go"}};
  // Changing to another group needs root, so an ordinary user's run keeps its own group.
  if (::geteuid() == 0) c.options.gid = kCoreGroup;
  return c;
}

// Asks with SIGTERM, polls for up to 2 s, then sends SIGKILL and polls for another 400 ms. It
// blocks the caller meanwhile, and returns after that even if the child has not been collected.
void terminate(zv::Child& child) {
  // There is no process to signal; kill would read 0 or a negative pid as a whole group of
  // processes.
  if (child.pid() <= 0) return;
  if (child.try_wait()) return;
  child.signal(SIGTERM);
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 2s) {
    if (child.try_wait()) return;
    std::this_thread::sleep_for(30ms);
  }
  child.signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - killed < 400ms) {
    if (child.try_wait()) return;
    std::this_thread::sleep_for(20ms);
  }
}

// ---------------------------------------------------------------------------------------------------
// Installation steps

Status prepare_root(const fs::path& root) {
  // Walks down from the top, so /opt/vesmark-tun means checking or creating /opt first and then
  // the directory itself. A parent that others could write to would let them swap the directory
  // below it.
  fs::path path("/");
  for (const auto& part : root.relative_path()) {
    path /= part;
    const bool own = path == root;
    struct stat st {};
    // lstat does not follow links, so a symbolic link anywhere on the path fails the directory
    // test. Mode 0755 passes and 0775 is refused; an accepted directory keeps the mode it has.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("Service directory permissions are unsafe");
      continue;
    }
    if (errno != ENOENT) return fail(zv::os_error_text(errno));
    // Only the service's own directory is private: a shared parent such as /opt must stay searchable
    // for everyone else who installs into it.
    const mode_t mode = own ? 0700 : 0755;
    if (::mkdir(path.c_str(), 0777) != 0) return fail(zv::os_error_text(errno));
    // The umask trims mkdir's mode, so chmod sets the exact one: under umask 0077 a new /opt would
    // otherwise end up 0700.
    if (::chmod(path.c_str(), mode) != 0) return fail(zv::os_error_text(errno));
  }
  return {};
}

Result<InitSystem> init_system() {
  // This directory exists only while systemd is the running init, so it is tested before the
  // OpenRC paths, two of which merely show that OpenRC is installed.
  if (present("/run/systemd/system")) return InitSystem::Systemd;
  for (const char* p : {"/run/openrc", "/sbin/openrc-run", "/usr/sbin/openrc-run"})
    if (present(p)) return InitSystem::OpenRc;
  return fail("No supported init system found (expected systemd or OpenRC).");
}

namespace {
Result<std::string> rc_service() { return tool("/sbin/rc-service", "/usr/sbin/rc-service"); }
Result<std::string> rc_update() { return tool("/sbin/rc-update", "/usr/sbin/rc-update"); }
}  // namespace

// Nothing registered counts as success, which lets a first installation pass. Under OpenRC the
// result of the stop is ignored, while a failed systemctl stop is returned.
Status stop_existing() {
  auto init = init_system();
  if (!init) return std::move(init).take_error();
  if (*init == InitSystem::OpenRc) {
    if (!present(fs::path(kScriptPath))) return {};
    auto rc = rc_service();
    if (!rc) return std::move(rc).take_error();
    (void)run({*rc, "vesmark-tun", "stop"});
    return {};
  }
  if (!present(fs::path(kUnitPath))) return {};
  return run({std::string(kSystemctl), "stop", "vesmark-tun.service"});
}

Status register_service() {
  // The device is settled before any service file is written, so a machine without TUN support is
  // left unregistered.
  if (!present("/dev/net/tun")) {
    const std::string modprobe = present("/usr/sbin/modprobe") ? "/usr/sbin/modprobe" : "/sbin/modprobe";
    if (auto r = run({modprobe, "tun"}); !r) return r;
    // Loading the module can succeed while the device node stays absent, as in a container, hence
    // the second look.
    if (!present("/dev/net/tun"))
      return fail("The kernel provides no TUN device. Check the kernel or container permissions.");
  }
  auto init = init_system();
  if (!init) return std::move(init).take_error();
  if (*init == InitSystem::OpenRc) {
    if (auto w = secure_write(fs::path(kScriptPath), kScriptText, 0755); !w) return w;
    auto update = rc_update();
    if (!update) return std::move(update).take_error();
    if (auto r = run({*update, "add", "vesmark-tun", "default"}); !r) return r;
    auto rc = rc_service();
    if (!rc) return std::move(rc).take_error();
    return run({*rc, "vesmark-tun", "restart"});
  }
  if (auto w = secure_write(fs::path(kUnitPath), kUnitText, 0644); !w) return w;
  // systemd must reread its unit files before enable, or it would act on the old text. enable
  // --now does not restart a unit that is already running, so a previous service has to be stopped
  // beforehand; the OpenRC branch restarts instead.
  if (auto r = run({std::string(kSystemctl), "daemon-reload"}); !r) return r;
  return run({std::string(kSystemctl), "enable", "--now", "vesmark-tun.service"});
}

// The order matters: the service is stopped before its firewall table is released, so that it
// cannot load the table again, and the directory goes last. A failure on the way returns early and
// leaves the program there for another attempt. prepare_root comes first so that the recursive
// removal works on a checked path.
Status uninstall() {
  if (auto r = prepare_root(); !r) return r;
  if (auto r = stop_existing(); !r) return r;
  SystemGuard guard(root() / "guard.nft");
  if (auto r = guard.release(); !r) return r;
  auto init = init_system();
  if (!init) return std::move(init).take_error();
  if (*init == InitSystem::OpenRc) {
    auto update = rc_update();
    if (!update) return std::move(update).take_error();
    (void)run({*update, "del", "vesmark-tun", "default"});
    if (present(fs::path(kScriptPath)) && ::unlink(std::string(kScriptPath).c_str()) != 0)
      return fail(zv::os_error_text(errno));
  } else {
    // Disabling a unit whose file is already gone fails under systemd; a removal that was interrupted
    // after deleting the file must still be able to finish, so that case is not an error.
    const bool unit_present = present(fs::path(kUnitPath));
    if (auto r = run({std::string(kSystemctl), "disable", "vesmark-tun.service"}); !r && unit_present) return r;
    if (unit_present && ::unlink(std::string(kUnitPath).c_str()) != 0 && errno != ENOENT)
      return fail(zv::os_error_text(errno));
    if (auto r = run({std::string(kSystemctl), "daemon-reload"}); !r) return r;
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  if (ec) return fail(zv::os_error_text(ec.value()));
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Kill switch backend

std::pair<std::vector<std::string>, std::vector<std::string>> split_families(const std::vector<std::string>& bypass) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& entry : bypass) {
    if (!config_checks::valid_cidr(entry)) continue;
    (entry.find(':') != std::string::npos ? out.second : out.first).push_back(entry);
  }
  return out;
}

namespace {
std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) {
    if (!s.empty()) s += ", ";
    s += i;
  }
  return s;
}
}  // namespace

// The chain drops outgoing packets by default, so each rule here is an exception. Incoming packets
// are not filtered by it, and an accept does not overrule a drop in another table.
std::string nft_rules(const std::vector<std::string>& bypass) {
  auto [v4, v6] = split_families(bypass);
  // DHCP and neighbour discovery stay open because without them the machine would lose its address
  // or its router while blocked. The tunnel rules also demand the tunnel's own source address.
  std::vector<std::string> rules = {
      "oifname \"lo\" accept",
      "oifname \"zorvantel0\" ip saddr 172.19.0.1 accept",
      "oifname \"zorvantel0\" ip6 saddr fdfe:dcba:9876::1 accept",
      "meta skgid 47653 accept",
      "udp sport 68 udp dport 67 accept",
      "udp sport 546 udp dport 547 accept",
      "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept",
  };
  if (!v4.empty()) rules.push_back("ip daddr { " + joined(v4) + " } accept");
  if (!v6.empty()) rules.push_back("ip6 daddr { " + joined(v6) + " } accept");
  // Declaring the table first makes the delete valid even when it did not exist. nft applies a
  // file as one transaction, so old rules give way to new ones with no open gap, and a rejected
  // file leaves the old ones active.
  std::string text = fmt::format("table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", kGuardTable);
  text += "\tchain output {\n\t\ttype filter hook output priority 0; policy drop;\n";
  for (const auto& r : rules) text += "\t\t" + r + "\n";
  text += "\t}\n}\n";
  return text;
}

Result<std::string> nft() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
    if (present(p)) return std::string(p);
  return fail(std::string(kNftMissing));
}

// Can be repeated with a new list, since the script replaces the whole table. The file is written
// before nft is looked up, so it remains even when the tool is missing.
Status SystemGuard::engage(const std::vector<std::string>& bypass) {
  if (auto w = secure_write(file_, nft_rules(bypass), 0600); !w) return w;
  auto program = nft();
  if (!program) return std::move(program).take_error();
  return run({*program, "-f", fs::absolute(file_).string()});
}

Status SystemGuard::release() {
  std::error_code ec;
  fs::remove(file_, ec);
  auto program = nft();
  if (!program) return {};
  // run would fold standard error into its own message; the raw result is needed here to recognise
  // a table that is already gone, which counts as released.
  auto r = zv::run_command({*program, "delete", "table", "inet", std::string(kGuardTable)}, std::chrono::hours(24));
  if (!r) return std::move(r).take_error();
  if (r->status.success()) return {};
  const std::string err = utf8::lossy(r->err);
  if (err.find("No such file or directory") != std::string::npos) return {};
  return fail("nft delete table: " + trim(err));
}

}  // namespace platform
