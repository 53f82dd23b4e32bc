// vesmark-core as a process: command line, exit statuses and texts, readiness marker, signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"

using namespace zv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Compared with the whole of stderr, so any change to the core's usage text, down to the final
// newline, has to be made here too.
const std::string kUsage =
    "usage: vesmark-core run -c <config> | check -c <config> | decode-mrs -c <file> | import-rule-set -c <file> | "
    "version\n";

// A small fixed environment in place of the test runner's own. The readiness variables are absent
// unless a test adds them, so a value set in the developer's shell can't reach the core.
std::map<std::string, std::string> base_env() { return {{"PATH", "/usr/bin:/bin"}}; }

// Runs the core to its end and returns its status, stdout and stderr. The binary's path is put in
// front, so callers pass only the arguments. If the command can't be run, the failure is recorded
// here and an empty CommandOutput comes back, so the caller's own checks still execute.
CommandOutput core(std::vector<std::string> args, std::map<std::string, std::string> env = base_env()) {
  args.insert(args.begin(), VESMARK_CORE);
  SpawnOptions o;
  o.env = std::move(env);
  auto r = run_command(args, 30s, 1 << 20, o);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : CommandOutput{};
}

// Writes text to a file in dir and returns its path; an existing file of that name is replaced.
// The temporary stream closes at the end of its statement, so the content is on its way out of the
// buffer before a core is started on the path.
std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  auto p = (dir.path() / name).string();
  std::ofstream(p) << text;
  return p;
}

// One mixed inbound on loopback and one direct outbound. The "output" key is left out when
// log_output is empty. Doubled braces are literal ones for fmt, and log_output goes in without
// JSON escaping, so it must hold no quotes or backslashes.
std::string mixed_config(uint16_t port, const std::string& log_output = "") {
  return fmt::format(R"({{
    "log": {{"level": "info"{}}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {}}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}]
  }})",
                     log_output.empty() ? "" : fmt::format(R"(, "output": "{}")", log_output), port);
}

// Tries one blocking connect to loopback. The error_code form turns a refused connection into
// false instead of an exception, which lets tests ask about a port they expect to be closed.
bool can_connect(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// An ephemeral port this test holds while the core runs, so parallel runs never collide.
struct HeldPort {
  asio::io_context io;
  // Port 0 lets the system choose a free port, and this constructor binds and listens at once. io
  // has to stay declared above the acceptor, which is built on it.
  tcp::acceptor a{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Asks the open socket for its number, so it must be read before release(); on a closed acceptor
  // this throws.
  uint16_t port() const { return a.local_endpoint().port(); }
  void release() { a.close(); }
};

// Usage mistakes must give status 1, the exact usage text on stderr and nothing on stdout.
// Accepted forms must give status 0 and no output at all.
TEST(CoreCommandLine, UsageErrorsAndAcceptedFlagForms) {
  TempDir dir;
  std::string cfg = write(dir, "c.json", R"({"outbounds": [{"type": "direct"}]})");
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"bogus"},
      {"run"},
      {"run", "-c"},
      {"run", "-c", ""},
      {"run", "-c=", cfg},
      {"run", "-c", cfg, "extra"},
      {"run", "-h"},
      {"check", "--help"},
      {"check", "-x", cfg},
      {"check", "---c", cfg},
      {"check", "-c", cfg, "--", "more"},
      {"version", "x"},
      {"version", "-c", cfg},
  };
  for (const auto& args : usage_errors) {
    auto r = core(args);
    EXPECT_EQ(r.status.code, 1) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.err, kUsage) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.out, "");
  }
  // One or two dashes work, with the value joined by "=" or given as the next argument. When the
  // flag is repeated the last one counts: "/nope" does not exist, yet the check passes because cfg
  // follows it. A final "--" is fine as long as nothing comes after it.
  const std::vector<std::vector<std::string>> accepted = {
      {"check", "-c", cfg},      {"check", "-config=" + cfg}, {"check", "--c", cfg},
      {"check", "--config", cfg}, {"check", "-c=" + cfg},     {"check", "-c", "/nope", "-c", cfg},
      {"check", "-c", cfg, "--"},
  };
  for (const auto& args : accepted) {
    auto r = core(args);
    EXPECT_EQ(r.status.code, 0) << fmt::format("{}", fmt::join(args, " ")) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CoreCommandLine, VersionText) {
  auto r = core({"version"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(r.out.starts_with("vesmark-core (corvelay 1.15.0)\ng++ ")) << r.out;
  EXPECT_NE(r.out.find(" linux/"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\ntags: \n")) << r.out;
  // Three lines in all: name and version, compiler and platform, and the tags line, which is empty
  // after its colon.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

TEST(CoreCommandLine, ConfigurationErrorsAreOneLineWithStatusOne) {
  TempDir dir;
  struct Case {
    std::string config;  // empty = missing file
    // A format string: "{}" stands for the configuration's path, and texts without it ignore the
    // argument. A literal brace in a new case must be doubled.
    std::string error;
  } cases[] = {
      {"", "read config: open {}: No such file or directory (os error 2)\n"},
      {R"({"outbounds": [{"type": "direct", "tag": "a", "detuor": "b"}]})",
       "decode config: outbounds[0]: unknown field \"detuor\"\n"},
      {R"({"outbounds": [{"type": "direct", "tag": "a", "detour": "b"}, {"type": "direct", "tag": "b", "detour": "a"}]})",
       "create service: outbound dependency cycle: a -> b -> a\n"},
      {R"({"route": {"rule_set": [{"type": "remote", "tag": "geo", "url": "http://x/g.srs",
           "http_client": "c", "download_detour": "direct"}]}})",
       "rule-set [geo]: http_client conflicts with download_detour\n"},
      {R"({"inbounds": [{"type": "tun", "tag": "t"}]})", "decode config: inbounds[0].address: missing interface address\n"},
  };
  for (const auto& c : cases) {
    // Nothing creates this file, so a case with an empty config keeps a path that can't be opened.
    std::string path = (dir.path() / "missing.json").string();
    if (!c.config.empty()) path = write(dir, "bad.json", c.config);
    // run must reject a bad configuration with the same text as check.
    for (const char* cmd : {"check", "run"}) {
      auto r = core({cmd, "-c", path});
      EXPECT_EQ(r.status.code, 1) << c.config;
      EXPECT_EQ(r.err, fmt::format(fmt::runtime(c.error), path)) << cmd;
    }
  }
}

// Value errors carry the path to the faulty entry, with indexes from zero: the fourth outbound,
// which repeats tag "a", is reported as outbounds[3].tag. Unlike the cases above, these errors are
// compared as they stand, without formatting.
TEST(CoreCommandLine, HostileOrMisplacedConfigurationValuesNameTheirPath) {
  TempDir dir;
  struct Case {
    std::string config, error;
  } cases[] = {
      {R"({"log": {"level": "loud"}})", "create service: log.level: unknown log level: loud\n"},
      {R"({"inbounds": [{"type": "mixed", "tag": "m", "listen_port": 0}, {"type": "mixed", "tag": "m", "listen_port": 0}]})",
       "create service: inbounds[1].tag: duplicate inbound tag: m\n"},
      {R"({"outbounds": [{"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"}, {"type": "block", "tag": "c"},
           {"type": "direct", "tag": "a"}]})",
       "create service: outbounds[3].tag: duplicate outbound tag: a\n"},
      {R"({"outbounds": [{"type": "direct", "tag": "a"}], "route": {"final": "b"}})",
       "create service: route.final: default outbound not found: b\n"},
      // Nesting deep enough to exhaust the stack if anything recursed into it.
      {R"({"route":{"rules":[{"domain":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}}",
       "decode config: document nested too deeply: more than 256 levels\n"},
  };
  for (const auto& c : cases) {
    auto r = core({"check", "-c", write(dir, "bad.json", c.config)});
    // Only the first 200 characters are printed on failure, because the nesting case alone is over
    // 200,000 characters long.
    EXPECT_EQ(r.status.code, 1) << c.config.substr(0, 200);
    EXPECT_EQ(r.err, c.error);
  }
}

TEST(CoreCommandLine, CheckBuildsWithoutListening) {
  TempDir dir;
  HeldPort held, held_controller;  // check must not even try to bind them
  auto r = core({"check", "-c", write(dir, "c.json", mixed_config(held.port()))});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto with_controller = fmt::format(R"({{
    "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
    "experimental": {{"clash_api": {{"external_controller": "127.0.0.1:{}", "secret": "{}"}}}}
  }})",
                                     held.port(), held_controller.port(), std::string(64, 'a'));
  // The controller address is held as well, so both the inbound and the controller must be built
  // without binding.
  r = core({"check", "-c", write(dir, "controller.json", with_controller)});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // run does bind, and fails on the held port.
  auto run = core({"run", "-c", write(dir, "c.json", mixed_config(held.port()))});
  // Shows that the held port really does stop a bind, so the earlier passes mean that check made
  // no attempt.
  EXPECT_EQ(run.status.code, 1);
  // Only the start of the message is matched; the port number and the system's reason follow it.
  EXPECT_NE(run.err.find("start service: start inbound/mixed[in]: listen tcp 127.0.0.1:"), std::string::npos) << run.err;
}

TEST(CoreCommandLine, LogFileIsCreatedOwnerOnlyAndAFifoConfigIsRefusedWithoutWaiting) {
  TempDir dir;
  HeldPort held;
  std::string log = (dir.path() / "core.log").string();
  // check opens the log output even though it starts no listeners, so the file exists afterwards.
  auto r = core({"check", "-c", write(dir, "c.json", mixed_config(held.port(), log))});
  EXPECT_EQ(r.status.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Nobody ever writes to this FIFO: opening it to read would wait forever.
  std::string fifo = (dir.path() / "config.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = core({"check", "-c", fifo});
  EXPECT_EQ(f.status.code, 1);
  EXPECT_EQ(f.err, fmt::format("read config: open {0}: {0} is not a regular file\n", fifo));
}

struct Running {
  Child child;
  std::string marker;
};

// Starts the core and returns while it is still running, unlike core(). The caller holds the
// Child, signals it and waits for its end.
Result<Child> start_core(const std::string& cfg, std::map<std::string, std::string> env) {
  SpawnOptions o;
  o.env = std::move(env);
  o.capture_stderr = true;
  return spawn({VESMARK_CORE, "run", "-config=" + cfg}, o);
}

// Calls f every 20 ms until it returns true or the limit has passed. There is no last try after
// the deadline, so a limit of zero returns false without calling f. The steady clock keeps changes
// to the system time from stretching or cutting the wait.
bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CoreRun, MarkerIsWrittenOnlyWhenListenersAreOpenAndSignalsEndCleanly) {
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    TempDir dir;
    HeldPort held;
    uint16_t port = held.port();
    // The core needs this port itself, so it is given up just before the start; the number was
    // read above while the socket was open.
    held.release();
    std::string marker = (dir.path() / "ready").string();
    auto env = base_env();
    env["ZORVANTEL_READY_FILE"] = marker;
    // Only the SIGTERM round sets a token, so the loop covers both contents: the marker holds
    // "tok-123" there and is empty in the other two rounds.
    if (sig == SIGTERM) env["ZORVANTEL_READY_TOKEN"] = "tok-123";
    auto child = start_core(write(dir, "c.json", mixed_config(port)), env);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker); })) << "no marker";
    EXPECT_TRUE(can_connect(port)) << "listener must be open once the marker exists";
    auto content = read_file_limited(marker, 1024);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, sig == SIGTERM ? "tok-123" : "");
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    child->signal(sig);
    auto status = child->wait_for(15s);
    ASSERT_TRUE(status) << "did not end after signal " << sig;
    EXPECT_EQ(status->code, 0) << "signal " << sig;
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the marker is never removed by the core";
    // The process has ended, so its listener must be gone although the marker file remains.
    EXPECT_FALSE(can_connect(port));
  }
}

TEST(CoreRun, NoMarkerWithoutTheVariable) {
  TempDir dir;
  std::string log = (dir.path() / "core.log").string();
  // Port 0 lets the system pick the port, as no client connects here. Without a marker, the log
  // file is what tells the test that the engine is up.
  auto child = start_core(write(dir, "c.json", mixed_config(0, log)), base_env());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_for([&] {
    auto t = read_file_limited(log, 1 << 20);
    // The log may not exist yet on the first polls, so a failed read counts as "not ready" and is
    // tried again.
    return t && t->find("INFO engine started") != std::string::npos;
  }));
  child->signal(SIGTERM);
  auto status = child->wait_for(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // c.json and core.log make two; a marker written here under whatever name would make three.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2U) << "only the configuration and the log";
}

TEST(CoreRun, ExistingMarkerFailsAfterClosingTheEngine) {
  TempDir dir;
  HeldPort held;
  uint16_t port = held.port();
  held.release();
  std::string marker = write(dir, "ready", "old");
  auto env = base_env();
  env["ZORVANTEL_READY_FILE"] = marker;
  // The run is expected to end by itself, so core() can wait for it without a signal.
  auto r = core({"run", "-c", write(dir, "c.json", mixed_config(port))}, env);
  EXPECT_EQ(r.status.code, 1);
  // Only the end of stderr is compared, which leaves room for log lines printed while the engine
  // started and closed.
  EXPECT_TRUE(r.err.ends_with(fmt::format("create readiness marker: open {}: File exists (os error 17)\n", marker)))
      << r.err;
  // The old content shows that the core neither overwrote nor truncated the file.
  EXPECT_EQ(*read_file_limited(marker, 100), "old");
  EXPECT_FALSE(can_connect(port));
}

}  // namespace
