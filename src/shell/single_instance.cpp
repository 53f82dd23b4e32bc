/*
 * Decides under a file lock whether this launch becomes the running instance or hands its
 * arguments to the one already there. acquire() tries to connect first: on success it sends one
 * JSON message and waits for the reply, and if nobody listens it binds the socket itself. The
 * owner then calls serve(), whose thread accepts connections one at a time, and handle() checks
 * the peer's user, parses the message, replies and runs the callback. Launches that connect before
 * serve() wait in the listen backlog.
 */
#include "src/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/files.hpp"
#include "common/json.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr int kIoTimeoutMs = 5000;

zv::Result<sockaddr_un> address(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  // The terminating NUL must fit too: sun_path holds 108 bytes on Linux, so 107 characters is the
  // longest path.
  if (s.size() >= sizeof(addr.sun_path)) return zv::fail("single-instance socket path is too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Reads until EOF, the limit, or the deadline.
zv::Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  // One deadline covers the whole message, so a peer that sends a byte now and then cannot stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return zv::fail("timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return zv::fail(r == 0 ? "timed out" : zv::os_error_text(errno));
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zv::fail(zv::os_error_text(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return zv::fail("message too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // acquire() picks its next step by errno, so close must not overwrite it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

zv::Result<SingleInstance::Outcome> SingleInstance::acquire(const fs::path& socket, const SecondLaunch& self) {
  auto addr = address(socket);
  if (!addr) return std::move(addr).take_error();
  std::error_code ec;
  fs::create_directories(socket.parent_path(), ec);
  if (ec) return zv::fail(ec.message());

  // The lock serialises "is anyone there? else take the socket" between launches started together.
  fs::path lock_path = socket;
  lock_path += ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return zv::fail(zv::os_error_text(errno));
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(lock_fd);
      return zv::fail(zv::os_error_text(e));
    }
  }
  // Closing the descriptor drops the flock on each return from here on; a new owner already
  // listens by then, so the next launch finds it.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};

  int fd = connect_to(*addr);
  if (fd >= 0) {
    zv::json msg = {{"args", self.args}, {"cwd", self.cwd}};
    std::string text = msg.dump(-1, ' ', false, zv::json::error_handler_t::replace);
    // The shutdown after this write gives the other side its EOF; without it read_all() there
    // would wait until its deadline.
    auto written = zv::write_all(fd, text);
    ::shutdown(fd, SHUT_WR);
    auto ack = written ? read_all(fd, 64) : zv::Result<std::string>(std::move(written).take_error());
    ::close(fd);
    if (!ack) return zv::fail("the running instance did not answer: " + ack.error());
    // handle() closes without a reply when it rejects a message, which arrives here as an empty
    // string.
    if (*ack != "ok\n") return zv::fail("the running instance refused the launch");
    Outcome out;
    out.forwarded = true;
    return out;
  }
  // ECONNREFUSED means a socket file without a listener, ENOENT no file at all; other errors do
  // not prove that the place is free.
  if (errno != ECONNREFUSED && errno != ENOENT) return zv::fail(zv::os_error_text(errno));

  // Nobody listens: a socket file left by a crashed run is replaced. Anything else at that path (a
  // directory, a regular file) is not ours to remove.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return zv::fail(socket.string() + " exists and is not a socket");
    ::unlink(socket.c_str());
  }
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return zv::fail(zv::os_error_text(errno));
  // bind creates the socket file under this umask, so group and others get no access. The umask is
  // process-wide, hence restored at once.
  mode_t old = ::umask(0077);
  int b = ::bind(lfd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int be = errno;
  ::umask(old);
  if (b != 0 || ::listen(lfd, 16) != 0) {
    int e = b != 0 ? be : errno;
    ::close(lfd);
    return zv::fail(zv::os_error_text(e));
  }
  Outcome out;
  out.instance.reset(new SingleInstance(socket, lfd));
  return out;
}

SingleInstance::SingleInstance(fs::path socket, int listen_fd)
    : socket_(std::move(socket)), listen_fd_(listen_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)) {}

// Wakes and joins the thread before closing the descriptors it polls. Must not run on the listener
// thread, so not from the callback.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Call at most once: assigning to a std::thread that is still joinable ends the program. The
// callback is stored first because the new thread reads it without a lock.
void SingleInstance::serve(Callback callback) {
  callback_ = std::move(callback);
  thread_ = std::thread([this] { loop(); });
}

void SingleInstance::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void SingleInstance::handle(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  auto text = read_all(fd, kMaxLaunchMessage);
  if (!text) return;
  auto doc = zv::parse_json(*text);
  if (!doc || !doc->is_object()) return;
  SecondLaunch launch;
  auto args = doc->find("args");
  if (args == doc->end() || !args->is_array()) return;
  for (auto& a : *args) {
    // One argument that is not a string rejects the whole launch, while a missing cwd merely stays
    // empty.
    if (!a.is_string()) return;
    launch.args.push_back(a.get<std::string>());
  }
  if (auto cwd = doc->find("cwd"); cwd != doc->end() && cwd->is_string()) launch.cwd = cwd->get<std::string>();
  (void)zv::write_all(fd, "ok\n");
  // The sender reads until EOF, which comes when loop() closes fd after this returns. The callback
  // must therefore be quick: past the sender's deadline the later launch reports a failure.
  if (callback_) callback_(std::move(launch));
}

}  // namespace shell
