// The real vesmark-tun-service program serving on 127.0.0.1:47653 inside the test's own namespaces:
// its command line, its start-up failures, which requests it answers and which it closes in silence,
// hostile input, and reader slots that one local user cannot exhaust.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "common/files.hpp"
#include "daemon_support.hpp"
#include "tun-service/src/platform.hpp"

namespace {

using namespace daemon_test;
using protocol::Action;

const fs::path kProgram = VESMARK_TUN_SERVICE;
const fs::path kRoot = "/opt/vesmark-tun";

protocol::Key test_key(std::uint8_t seed) {
  protocol::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

zv::CommandOutput run_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kProgram.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = zv::run_command(argv, 60s);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : zv::CommandOutput{};
}

TEST(DaemonEntry, CommandLinesThatMatchNoJob) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--serve", "extra"}, {"--install"}, {"--uninstall", "x"}, {"--status"}, {"serve"}, {"\xff"}}) {
    auto r = run_program(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "Usage: vesmark-tun-service --install manifest | --serve | --uninstall\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(DaemonEntry, EveryJobNeedsRoot) {
  NEED_ROOT();
  for (const auto& args : std::vector<std::vector<std::string>>{{"--serve"}, {"--uninstall"}, {"--install", "/x"}}) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     kProgram.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = zv::run_command(argv, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1) << args[0];
    EXPECT_EQ(r->err, "System administrator authorization is required\n") << args[0];
  }
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_ROOT();
    if (auto why = enter_private_world(Init::Systemd, false)) GTEST_SKIP() << *why;
    key_ = test_key(7);
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      auto status = daemon_->wait_for(30s);
      EXPECT_TRUE(status && status->code == 0) << slurp(log_->path() / "daemon.err");
    }
  }

  void make_root(std::string_view credentials) {
    ASSERT_TRUE(platform::prepare_root());
    ASSERT_TRUE(platform::secure_write(kRoot / "credentials.json", credentials, 0600));
    fs::copy_file(VESMARK_CORE, kRoot / "vesmark-core");
  }

  // Starts the daemon; returns its exit status and standard error when it ends on its own within the
  // time it takes to start up.
  void start() {
    log_ = std::make_unique<zv::TempDir>("zv-serve-log");
    errfd_ = Fd(::open((log_->path() / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    zv::SpawnOptions o;
    o.output_fd = errfd_.get();
    auto child = zv::spawn({kProgram.string(), "--serve"}, o);
    ASSERT_TRUE(child) << child.error();
    daemon_ = std::move(*child);
  }

  void serve() {
    make_root(protocol::Credentials{key_}.to_text());
    start();
    ASSERT_TRUE(wait_listening()) << slurp(log_->path() / "daemon.err");
  }

  protocol::Key key_{};
  std::optional<zv::Child> daemon_;
  std::unique_ptr<zv::TempDir> log_;
  Fd errfd_;
};

// A parent the installation creates stays searchable for others; only the service's own directory is
// private, whatever the umask.
TEST_F(ServeTest, CreatedParentsAreSearchableAndTheServiceDirectoryPrivate) {
  const mode_t old = ::umask(077);
  const auto made = platform::prepare_root("/opt/shared/vesmark-tun");
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  for (const auto& [path, mode] : {std::pair{"/opt/shared", 0755u}, {"/opt/shared/vesmark-tun", 0700u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

TEST_F(ServeTest, StartUpFailures) {
  struct Case {
    std::optional<std::string> credentials;
    bool hold_port;
    std::string error;
  };
  std::string short_key = protocol::Credentials{key_}.to_text();
  short_key.replace(short_key.rfind(','), std::string::npos, "]}");
  const std::vector<Case> cases = {
      {std::nullopt, true, "No such file or directory (os error 2)"},
      {short_key, false, "Service credentials are corrupt"},
      {protocol::Credentials{key_}.to_text(), true, "Service port is unavailable: Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(kRoot, ec);
    ASSERT_TRUE(platform::prepare_root());
    if (c.credentials) spit(kRoot / "credentials.json", *c.credentials);
    Fd holder;
    if (c.hold_port) {
      holder = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(47653);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(holder.get(), 1), 0);
    }
    auto r = run_program({"--serve"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, c.error + "\n");
  }
}

TEST_F(ServeTest, AnswersOnlyFreshAuthenticRequests) {
  serve();
  auto status = call(key_, Action{Action::Status{}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->protocol, 4u);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->error, std::nullopt);
  EXPECT_TRUE(status->logs.empty());
  EXPECT_EQ(status->core_sha256, platform::file_digest(kRoot / "vesmark-core"));
  EXPECT_EQ(status->helper_sha256, platform::file_digest(kProgram));
  EXPECT_FALSE(status->blocking);
  EXPECT_FALSE(status->protection_requested);

  auto fresh = [] {
    auto r = protocol::new_request(Action{Action::Status{}});
    EXPECT_TRUE(r);
    return *r;
  };
  // Replay: the very same frame content a second time.
  auto once = fresh();
  ASSERT_TRUE(send_request(key_, once));
  EXPECT_EQ(send_request(key_, once).error(), "failed to fill whole buffer");

  struct Case {
    std::string name;
    protocol::Request request;
    std::string_view label;
    protocol::Key key;
    bool answered;
  };
  auto with_time = [&](std::int64_t offset) {
    auto r = fresh();
    r.time = static_cast<std::uint64_t>(static_cast<std::int64_t>(protocol::now()) + offset);
    return r;
  };
  auto with_id = [&](std::string id) {
    auto r = fresh();
    r.id = std::move(id);
    return r;
  };
  std::vector<Case> cases = {
      // A second may tick between sealing and admission, so the cases keep clear of the 30 s edge (the
      // edge itself is covered with explicit clocks in the replay tests).
      {"late by 33 s", with_time(-33), protocol::kRequestLabel, key_, false},
      {"ahead by 33 s", with_time(33), protocol::kRequestLabel, key_, false},
      {"late by 28 s", with_time(-28), protocol::kRequestLabel, key_, true},
      {"ahead by 28 s", with_time(28), protocol::kRequestLabel, key_, true},
      {"id of 31", with_id(std::string(31, 'a')), protocol::kRequestLabel, key_, false},
      {"id not hex", with_id(std::string(31, 'a') + "g"), protocol::kRequestLabel, key_, false},
      {"upper-case id", with_id("0123456789ABCDEF0123456789ABCDEF"), protocol::kRequestLabel, key_, true},
      {"sealed as a reply", fresh(), protocol::kResponseLabel, key_, false},
      {"another key", fresh(), protocol::kRequestLabel, test_key(8), false},
  };
  for (const auto& c : cases) {
    auto r = send_request(c.key, c.request, c.label);
    EXPECT_EQ(r.ok(), c.answered) << c.name << ": " << (r ? std::string("answered") : r.error());
  }
  // A request refused for its time leaves its id free.
  auto late = with_time(-40);
  EXPECT_FALSE(send_request(key_, late));
  late.time = protocol::now();
  EXPECT_TRUE(send_request(key_, late));

  // A tampered frame: one bit of the ciphertext flipped.
  {
    Fd s = connect_service();
    std::string frame;
    struct Capture : protocol::Stream {
      std::string* out;
      zv::Status read_exact(std::span<std::uint8_t>) override { return zv::fail("no"); }
      zv::Status write_all(std::span<const std::uint8_t> d) override {
        out->append(reinterpret_cast<const char*>(d.data()), d.size());
        return {};
      }
    } capture;
    capture.out = &frame;
    ASSERT_TRUE(protocol::write_message(capture, key_, protocol::kRequestLabel, fresh()));
    frame[20] = static_cast<char>(frame[20] ^ 1);
    ASSERT_TRUE(zv::write_all(s.get(), frame));
    EXPECT_TRUE(closed_without_reply(s.get()));
  }
  EXPECT_TRUE(call(key_, Action{Action::Status{}}));  // and it keeps serving
}

TEST_F(ServeTest, HostileInputIsClosedWithinTheDeadlineAndLeaksNothing) {
  serve();
  ASSERT_TRUE(call(key_, Action{Action::Status{}}));
  const std::size_t before = open_descriptors(daemon_->pid());

  std::string random(600, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size()));
  random[0] = 0;  // a length inside the bounds, so the reader goes on to the body
  random[1] = 0;
  random[2] = 1;
  random[3] = 0;
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"random bytes", random},
      {"oversize length", std::string("\x00\x40\x00\x01", 4) + std::string(64, 'x')},
      {"undersize length", std::string("\x00\x00\x00\x1b", 4) + std::string(27, 'x')},
      {"half a length", std::string("\x00\x00", 2)},
      {"a body cut short", std::string("\x00\x00\x01\x00", 4) + std::string(100, 'x')},
      {"nothing at all", ""},
  };
  for (const auto& [name, bytes] : inputs) {
    Fd s = connect_service();
    ASSERT_GE(s.get(), 0);
    ASSERT_TRUE(zv::write_all(s.get(), bytes));
    // Every one of them is closed without a reply, by the 2 s deadline at the latest.
    EXPECT_TRUE(closed_without_reply(s.get())) << name;
  }
  // A client that half-closes its side after a partial frame is closed too.
  {
    Fd s = connect_service();
    ASSERT_TRUE(zv::write_all(s.get(), std::string("\x00\x00\x01", 3)));
    ::shutdown(s.get(), SHUT_WR);
    EXPECT_TRUE(closed_without_reply(s.get()));
  }
  auto after = call(key_, Action{Action::Status{}});
  ASSERT_TRUE(after) << after.error();
  // Reader threads release their connections; give the last one a moment to finish its close.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (open_descriptors(daemon_->pid()) > before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_LE(open_descriptors(daemon_->pid()), before);
}

// Another local user keeps every connection it can open idle for as long as the daemon lets it. The
// approved client's requests still get through, every one of them.
TEST_F(ServeTest, AnotherUserCannotHoldEveryReader) {
  serve();
  const char* script = R"PY(
import socket, sys, threading, time
end = time.time() + float(sys.argv[1])
held = [0]
def hold():
    while time.time() < end:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", 47653))
            held[0] += 1
            s.recv(1)
        except OSError:
            pass
        s.close()
threads = [threading.Thread(target=hold) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(held[0])
)PY";
  zv::SpawnOptions o;
  o.capture_stdout = true;
  auto squatter = zv::spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3", "-c",
                             script, "12"},
                            o);
  ASSERT_TRUE(squatter) << squatter.error();
  std::this_thread::sleep_for(1s);  // let it fill the readers first
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = call(key_, Action{i % 2 ? Action::Variant{Action::Status{}} : Action::Variant{Action::Heartbeat{std::string(32, 'a')}}});
    if (r) {
      ++answered;
    } else {
      ADD_FAILURE() << "request " << i << ": " << r.error();
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answered, 20);
  std::string held;
  char buffer[64];
  for (ssize_t n; (n = ::read(squatter->stdout_fd(), buffer, sizeof buffer)) > 0;) held.append(buffer, n);
  EXPECT_TRUE(squatter->wait().success());
  // It really was there, holding connections the whole time.
  EXPECT_GT(std::atoi(held.c_str()), 16) << held;
}

TEST_F(ServeTest, StopSignalEndsCleanlyAndKeepsTheKillSwitch) {
  serve();
  ASSERT_TRUE(call(key_, Action{Action::ProtectSwitch{}}));
  daemon_->signal(SIGTERM);
  auto status = daemon_->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  daemon_.reset();
  auto table = zv::run_command({"nft", "list", "table", "inet", "vesmark_tun_guard"}, 30s);
  EXPECT_TRUE(table && table->status.success());
  EXPECT_TRUE(fs::exists(kRoot / "protection.json"));
  // The next start enforces the record again and reports it.
  start();
  ASSERT_TRUE(wait_listening());
  auto r = call(key_, Action{Action::Status{}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->blocking);
  EXPECT_TRUE(r->protection_requested);
  ASSERT_TRUE(call(key_, Action{Action::Release{}}));
}

}  // namespace
