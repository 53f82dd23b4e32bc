// Single instance over a real unix socket in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/files.hpp"
#include "src/shell/single_instance.hpp"

namespace {

// Collects what the serve callback delivers. The callback runs outside the test's own flow, so
// `launches` is guarded by `mu`. The tests read it without the lock, and do so after wait_for has
// seen the expected count.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shell::SecondLaunch> launches;

  void add(shell::SecondLaunch l) {
    std::lock_guard lock(mu);
    launches.push_back(std::move(l));
    cv.notify_all();
  }
  // False means ten seconds passed with fewer than `n` launches. The predicate also covers a
  // launch that arrived before the wait began. More than `n` still passes, so a test that needs an
  // exact number compares the size as well.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

sockaddr_un unix_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds. The `{}` above zeroed the structure, so the
  // last byte stays as the terminator, and a longer path is cut short.
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Connects without going through acquire, so that a test can send bytes acquire would not produce.
// The caller owns the returned descriptor and must close it; -1 means nobody accepted the
// connection.
int raw_connect(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(p);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, SecondLaunchForwardsArgumentsAndWorkingDirectory) {
  zv::TempDir dir("si");
  // The test does not create `run`, so a successful acquire also shows that a missing parent
  // directory is no obstacle.
  auto sock = dir.path() / "run" / "client.sock";
  auto first = shell::SingleInstance::acquire(sock, {{"vesmark-client"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->instance);
  EXPECT_FALSE(first->forwarded);
  Received got;
  first->instance->serve([&](shell::SecondLaunch l) { got.add(std::move(l)); });

  // Two launches rather than one: the second shows that serving goes on after a message has been
  // handled.
  for (int i = 0; i < 2; ++i) {
    auto second = shell::SingleInstance::acquire(
        sock, {{"vesmark-client", "zorvantel://install-config?url=https%3A%2F%2Fa.example%2Fs", "--x"}, "/tmp"});
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(second->forwarded);
    EXPECT_FALSE(second->instance);
  }
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.launches[0].args,
            (std::vector<std::string>{"vesmark-client", "zorvantel://install-config?url=https%3A%2F%2Fa.example%2Fs", "--x"}));
  EXPECT_EQ(got.launches[0].cwd, "/tmp");

  // The socket is owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The mask keeps the group and other bits: 0600 & 077 is 0, while 0644 & 077 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Dropping the owner removes the socket, and the next launch becomes the first again.
  first->instance.reset();
  EXPECT_FALSE(std::filesystem::exists(sock));
  // With the path free again, acquire must return an instance instead of forwarding to the one
  // just dropped.
  auto again = shell::SingleInstance::acquire(sock, {{"vesmark-client"}, "/"});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->instance);
}

TEST(SingleInstance, SocketLeftByCrashedRunIsReplaced) {
  zv::TempDir dir("si");
  auto sock = dir.path() / "client.sock";
  // A bound socket whose process is gone: nobody accepts any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = unix_address(sock);
  // bind creates the socket file and close does not unlink it, so the path stays behind with no
  // listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto r = shell::SingleInstance::acquire(sock, {{"vesmark-client"}, "/"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->instance);
}

TEST(SingleInstance, RefusesWhatItCannotOwn) {
  zv::TempDir dir("si");
  auto file = dir.path() / "client.sock";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // acquire looks at the path.
  std::ofstream(file) << "not a socket";
  auto r = shell::SingleInstance::acquire(file, {{"vesmark-client"}, "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is not a socket"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(file));  // never removed

  // 120 characters in the file name alone exceed the 108 bytes of sun_path on Linux, whatever the
  // temporary directory is called.
  auto longp = dir.path() / std::string(120, 'a');
  auto l = shell::SingleInstance::acquire(longp, {{"vesmark-client"}, "/"});
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().find("too long"), std::string::npos);
}

TEST(SingleInstance, MalformedLaunchMessagesAreDroppedAndServingGoesOn) {
  zv::TempDir dir("si");
  auto sock = dir.path() / "client.sock";
  auto first = shell::SingleInstance::acquire(sock, {{"vesmark-client"}, "/"});
  ASSERT_TRUE(first.ok() && first->instance);
  Received got;
  first->instance->serve([&](shell::SecondLaunch l) { got.add(std::move(l)); });

  ::signal(SIGPIPE, SIG_IGN);  // the server closes on the oversized message while we still write
  // Four ways to be wrong: no JSON at all, `args` that is not an array, an array element that is
  // not a string, and a message ten bytes over the limit.
  for (std::string bad : {std::string("not json"), std::string(R"({"args":"x"})"), std::string(R"({"args":[1]})"),
                          std::string(shell::kMaxLaunchMessage + 10, '[')}) {
    int fd = raw_connect(sock);
    ASSERT_GE(fd, 0);
    (void)zv::write_all(fd, bad);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    // End of file gives 0 and a reset connection gives -1. Both pass, because either way no
    // acknowledgement byte came back.
    ssize_t n = ::read(fd, buf, sizeof buf);  // closed without the acknowledgement
    EXPECT_LE(n, 0);
    ::close(fd);
  }
  auto ok = shell::SingleInstance::acquire(sock, {{"vesmark-client", "clash://install-config?url=x"}, "/"});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->forwarded);
  ASSERT_TRUE(got.wait_for(1));
  // Exactly one launch, so none of the four malformed messages reached the callback before the
  // valid one did.
  EXPECT_EQ(got.launches.size(), 1u);
}

}  // namespace
