// The controller of a running vesmark-core process, driven with curl as the desktop client drives it:
// the bearer secret on every route, the idle traffic stream, the connection list and closing, selector
// switching, delay tests and the urltest group, and requests with oversized headers.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/process.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"
#include "tests/common/free_port.hpp"

namespace zv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using asio::ip::tcp;

// The configuration below hands this value to the controller as its bearer secret, and nearly
// every request in the tests sends it. A run of one letter makes near misses easy to build:
// dropping the first character leaves a 63-character prefix of it, adding one gives 65.
const std::string kSecret(64, 'c');

// Polls `f` every 20 ms and returns as soon as it holds. The deadline is looked at only between
// calls, so a slow `f` can overrun the limit. `f` runs many times and must bear repeating.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

using test_ports::free_port;

// Peak resident memory of a process in KiB.
long peak_kib(int pid) {
  // The kernel's high-water mark does not drop when memory is freed, so comparing two readings
  // also catches a spike that was over before the second one.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "VmHWM:"; atol then passes the blanks and stops at the unit
    // after the number.
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  // Reached when the process is gone or its status has no such line; a caller has to check for a
  // positive value before calculating with it.
  return -1;
}

// Owns one core process from start to clean exit. The constructor writes the configuration, starts
// the core and waits for it; the destructor stops it and checks its exit code. A constructor
// cannot return an error, so a failed start is recorded as a test failure and each test must
// assert running() before it uses the object.
class Core {
 public:
  // `limits` are shell ulimit commands run before the core starts.
  explicit Core(uint16_t check_port, const std::string& limits = {}) {
    mixed_ = free_port();
    controller_ = free_port();
    // Doubled braces are fmt's escape for literal ones; the numbered fields take the directory,
    // the mixed port, the controller port, the check server's port and the secret. Traffic ends at
    // "select", which starts on "direct", so the urltest group stays unused until a test switches
    // to it. Its member "block" is there to fail every delay test.
    std::string config = fmt::format(R"({{
      "log": {{"level": "info", "output": "{0}/core.log"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {1}}}],
      "outbounds": [
        {{"type": "selector", "tag": "select", "outbounds": ["direct", "auto"], "default": "direct"}},
        {{"type": "urltest", "tag": "auto", "outbounds": ["direct", "block"],
          "url": "http://127.0.0.1:{3}/generate_204", "interval": "3m", "tolerance": 50, "idle_timeout": "30m"}},
        {{"type": "direct", "tag": "direct"}},
        {{"type": "block", "tag": "block"}}
      ],
      "route": {{"find_process": true, "final": "select"}},
      "experimental": {{"clash_api": {{"external_controller": "127.0.0.1:{2}", "secret": "{4}"}}}}
    }})",
                                     dir_.path().string(), mixed_, controller_, check_port, kSecret);
    std::string path = (dir_.path() / "config.json").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the core is started to read it.
    std::ofstream(path) << config;
    std::string marker = (dir_.path() / "ready").string();
    SpawnOptions o;
    // The wait below takes the appearance of this marker file as the sign that the core is ready.
    o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ZORVANTEL_READY_FILE", marker}};
    std::vector<std::string> argv{VESMARK_CORE, "run", "-c", path};
    // The shell gets the core's path as $0 and "run -c path" as $@. exec replaces the shell, so
    // the child's pid is the core's own, which the signal and the /proc readings depend on. The &&
    // keeps the core from starting when a limit could not be set.
    if (!limits.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\""});
    auto c = spawn(argv, o);
    if (!c) {
      ADD_FAILURE() << c.error();
      return;
    }
    child_ = std::move(*c);
    // Also stops waiting when the process has ended, so a core that dies at startup does not cost
    // the full 20 seconds. That case is not reported here; the test's check of running() catches
    // it.
    if (!eventually([&] { return std::filesystem::exists(marker) || child_->try_wait(); })) {
      ADD_FAILURE() << "the core did not get ready";
    }
  }
  ~Core() {
    if (!child_) return;
    // A core that already ended gets no signal, but its exit code is still checked below, so a
    // crash in the middle of a test fails that test.
    if (!child_->try_wait()) child_->signal(SIGTERM);
    auto s = child_->wait_for(15s);
    EXPECT_TRUE(s && s->code == 0) << "the core did not end cleanly";
  }
  [[nodiscard]] bool running() { return child_ && !child_->try_wait(); }
  // Dereferences the child without a check, so call it only after running() has held.
  [[nodiscard]] int pid() const { return child_->pid(); }
  [[nodiscard]] uint16_t mixed() const { return mixed_; }
  [[nodiscard]] uint16_t controller_port() const { return controller_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", controller_, path);
  }

  struct Answer {
    // Stays 0 when no HTTP answer came; curl then prints 000 as the code, which also reads as 0.
    int status = 0;
    std::string body;
  };
  // One curl request; the header line is the right secret unless `auth` says otherwise.
  [[nodiscard]] Answer call(const std::string& method, const std::string& path,
                            std::optional<std::string> auth = std::nullopt, const std::string& body = {},
                            const std::string& max_time = "10") const {
    // curl writes the status on a line of its own after the body, even when it stops at its time
    // limit. That is how the endless traffic stream still yields a status.
    std::vector<std::string> args{"--max-time", max_time, "-X", method, "-w", "\n%{http_code}"};
    // No value means the right secret, while an empty string means no Authorization header at all.
    std::string header = auth ? *auth : "Authorization: Bearer " + kSecret;
    if (!header.empty()) args.insert(args.end(), {"-H", header});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    args.push_back(url(path));
    auto out = curl(args);
    Answer a;
    // The last newline is the one added by -w, so newlines within the body stay in it: "{}\n"
    // followed by "\n200" splits into "{}\n" and 200.
    auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.out.c_str() + nl + 1);
    a.body = out.out.substr(0, nl);
    return a;
  }
  // Only the parsing is checked, not the status, so an error answer with a JSON body is returned
  // like any other. An unparsable body records a failure and gives a null value, which callers can
  // index and loop over as if it were empty.
  [[nodiscard]] json get(const std::string& path) const {
    auto a = call("GET", path);
    try {
      return json::parse(a.body);
    } catch (const json::exception&) {
      ADD_FAILURE() << path << " answered " << a.status << ": " << a.body;
      return {};
    }
  }
  // A download through the mixed port that stays open until the core closes it.
  [[nodiscard]] Result<Child> download(uint16_t server) const {
    SpawnOptions o;
    o.null_output = true;
    o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    // The limit of 60 seconds keeps a forgotten download from running on; curl would then exit
    // with 28, which the tests can tell from the 18 of a transfer cut short.
    return spawn({"curl", "-sS", "--max-time", "60", "-x", fmt::format("http://127.0.0.1:{}", mixed_),
                  fmt::format("http://127.0.0.1:{}/big", server)},
                 o);
  }
  // The listed connection to `port`, once it shows and the server's first bytes came through it.
  [[nodiscard]] std::optional<json> connection_to(uint16_t port) const {
    std::optional<json> found;
    eventually([&] {
      // Each round starts afresh, so a connection that has left the list is not returned from an
      // earlier look.
      found.reset();
      json list = get("/connections");
      for (const auto& c : list["connections"]) {
        // The controller gives ports as strings, so the number is converted before comparing.
        if (c["metadata"]["destinationPort"] == std::to_string(port)) found = c;
      }
      return found && (*found)["download"].get<uint64_t>() > 0;
    });
    return found;
  }

 private:
  // Declared before the child so that it is destroyed after it; the configuration, log and marker
  // live here while the core runs.
  TempDir dir_;
  uint16_t mixed_ = 0, controller_ = 0;
  std::optional<Child> child_;
};

TEST(CoreController, EveryRouteAnswersOnlyWithTheSecret) {
  CheckServer check;
  Core core(check.port());
  ASSERT_TRUE(core.running());
  // The colon and slashes of the inner address are percent-encoded so that it travels as a single
  // query value.
  std::string test = fmt::format("?url=http%3A%2F%2F127.0.0.1%3A{}%2Fgenerate_204&timeout=3000", check.port());
  struct Route {
    std::string method, path, body;
    int ok;
  };
  // Each row has the status expected with the right secret. The id in the sixth row is a
  // well-formed version 4 UUID that belongs to no connection, hence 404.
  const Route routes[] = {
      {"GET", "/version", "", 200},
      {"GET", "/configs", "", 200},
      {"GET", "/traffic", "", 200},
      {"GET", "/connections", "", 200},
      {"DELETE", "/connections", "", 204},
      {"DELETE", "/connections/00000000-0000-4000-8000-000000000000", "", 404},
      {"GET", "/proxies", "", 200},
      {"PUT", "/proxies/select", R"({"name":"auto"})", 204},
      {"GET", "/proxies/direct/delay" + test, "", 200},
      {"GET", "/group/auto/delay" + test, "", 200},
  };
  // In order: no header, the secret one character short, the secret without its scheme, one
  // character too many, and the scheme in lower case. The short and long forms would pass a
  // comparison that looked only at a common part.
  const std::string refused[] = {"", "Authorization: Bearer " + kSecret.substr(1), "Authorization: " + kSecret,
                                 "Authorization: Bearer " + kSecret + "0", "Authorization: bearer " + kSecret};
  for (const auto& r : routes) {
    for (const auto& auth : refused) {
      auto a = core.call(r.method, r.path, auth, r.body, "3");
      EXPECT_EQ(a.status, 401) << r.method << " " << r.path << " with '" << auth << "'";
    }
    // The stream never ends by itself; curl stops at its time limit with the status known.
    auto a = core.call(r.method, r.path, std::nullopt, r.body, r.path == "/traffic" ? "2" : "10");
    EXPECT_EQ(a.status, r.ok) << r.method << " " << r.path << ": " << a.body;
  }
  EXPECT_TRUE(core.get("/version")["version"].is_string());
  auto configs = core.get("/configs");
  EXPECT_EQ(configs["mixed-port"], core.mixed());
  EXPECT_EQ(configs["mode"], "rule");
  // The same unknown path gives 404 with the secret and 401 without it, so the secret is checked
  // before the route is looked up.
  EXPECT_EQ(core.call("GET", "/nowhere").status, 404);
  EXPECT_EQ(core.call("GET", "/nowhere", std::string()).status, 401) << "unknown routes need the secret too";
}

TEST(CoreController, IdleTrafficStreamSendsOneLineASecond) {
  CheckServer check;
  Core core(check.port());
  ASSERT_TRUE(core.running());
  // -N stops curl from buffering its output. The limit of 5.5 seconds falls between two ticks:
  // with a first line at once six lines arrive, with a first line after a second five; the lower
  // bound of 4 allows for one late line.
  auto out = curl({"-N", "--max-time", "5.5", "-H", "Authorization: Bearer " + kSecret, core.url("/traffic")});
  EXPECT_EQ(out.status.code, 28) << "curl stops at its time limit; the stream does not end";
  std::vector<std::string> lines;
  std::string s = out.out;
  // Takes whole lines off the front; whatever remains in `s` afterwards is a line without its
  // newline.
  for (size_t nl; (nl = s.find('\n')) != std::string::npos; s.erase(0, nl + 1)) lines.push_back(s.substr(0, nl));
  EXPECT_TRUE(s.empty()) << "every line arrives whole";
  EXPECT_GE(lines.size(), 4U);
  EXPECT_LE(lines.size(), 6U);
  for (const auto& l : lines) EXPECT_EQ(l, R"({"up":0,"down":0})");
}

TEST(CoreController, ConnectionsAreListedAndClosedById) {
  CheckServer check;
  Core core(check.port());
  ASSERT_TRUE(core.running());
  // Each server has its own port, which is how connection_to tells the downloads apart.
  HoldingServer first, second, third;
  auto one = core.download(first.port());
  auto two = core.download(second.port());
  ASSERT_TRUE(one && two);
  auto c = core.connection_to(first.port());
  ASSERT_TRUE(c) << "the download never showed in the list";
  ASSERT_TRUE(core.connection_to(second.port()));
  const auto& m = (*c)["metadata"];
  // The pattern is that of a version 4 UUID: a 4 opens the third group and 8, 9, a or b the
  // fourth.
  EXPECT_TRUE(std::regex_match((*c)["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(m["network"], "tcp");
  EXPECT_EQ(m["sourceIP"], "127.0.0.1");
  EXPECT_TRUE(m["sourcePort"].is_string());
  EXPECT_NE(m["sourcePort"], "0");
  EXPECT_EQ(m["destinationIP"], "127.0.0.1");
  EXPECT_EQ(m["destinationPort"], std::to_string(first.port()));
  // The path is compared with links resolved, as /usr/bin/curl may itself be a link. The
  // configuration turns on find_process for this field.
  EXPECT_EQ(m["processPath"], std::filesystem::canonical("/usr/bin/curl").string());
  EXPECT_TRUE(std::regex_match((*c)["start"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << (*c)["start"];
  // The outbound that carries the traffic comes first, then the group that chose it.
  EXPECT_EQ((*c)["chains"], json::array({"direct", "select"}));
  EXPECT_GT((*c)["download"].get<uint64_t>(), 0U);
  auto list = core.get("/connections");
  // The total is read after the single connection's count and covers both downloads, so it can be
  // larger but not smaller.
  EXPECT_GE(list["downloadTotal"].get<uint64_t>(), (*c)["download"].get<uint64_t>());

  // Closing one by id ends that download and no other.
  std::string id = (*c)["id"];
  EXPECT_EQ(core.call("DELETE", "/connections/" + id).status, 204);
  auto status = one->wait_for(10s);
  ASSERT_TRUE(status) << "curl still runs after its connection was closed";
  EXPECT_EQ(status->code, 18) << "curl saw the transfer cut short";
  EXPECT_EQ(two->try_wait(), std::nullopt);
  // A closed id is forgotten, so closing it again finds nothing.
  EXPECT_EQ(core.call("DELETE", "/connections/" + id).status, 404);

  // Closing all ends every other one.
  auto three = core.download(third.port());
  ASSERT_TRUE(three);
  ASSERT_TRUE(core.connection_to(third.port()));
  EXPECT_EQ(core.call("DELETE", "/connections").status, 204);
  for (auto* child : {&*two, &*three}) {
    auto s = child->wait_for(10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code, 18);
  }
  // Polled because the entries may leave the list a little after the 204 is sent.
  EXPECT_TRUE(eventually([&] { return core.get("/connections")["connections"].empty(); }));
}

TEST(CoreController, SelectorsSwitchAndTheUrlTestGroupReportsItsChoice) {
  CheckServer check;
  Core core(check.port());
  ASSERT_TRUE(core.running());
  auto p = core.get("/proxies")["proxies"];
  EXPECT_EQ(p["select"]["type"], "Selector");
  EXPECT_EQ(p["select"]["now"], "direct");
  EXPECT_EQ(p["auto"]["type"], "URLTest");
  EXPECT_EQ(p["auto"]["now"], "direct");
  EXPECT_EQ(p["auto"]["all"], json::array({"direct", "block"}));
  // This has to come before anything uses the group or asks for a delay, since either would reach
  // the check server.
  EXPECT_EQ(check.requests(), 0) << "an unused group tests nothing";

  struct Put {
    std::string path, body;
    int status;
  };
  // In order: a valid switch, a name that is no member, a missing name, an unknown group, and a
  // urltest group, which cannot be set by hand.
  const Put puts[] = {
      {"/proxies/select", R"({"name":"auto"})", 204}, {"/proxies/select", R"({"name":"nope"})", 400},
      {"/proxies/select", "{}", 400},                 {"/proxies/nogroup", R"({"name":"auto"})", 404},
      {"/proxies/auto", R"({"name":"block"})", 400},
  };
  for (const auto& put : puts) {
    EXPECT_EQ(core.call("PUT", put.path, std::nullopt, put.body).status, put.status) << put.path << " " << put.body;
  }
  // The only accepted switch came first, so this also shows that the refused ones after it left
  // the choice alone.
  EXPECT_EQ(core.get("/proxies")["proxies"]["select"]["now"], "auto");

  // Traffic through the group starts its tests: direct answers, block fails.
  Peers peers;
  auto r = curl({"-x", fmt::format("http://127.0.0.1:{}", core.mixed()),
                 fmt::format("http://127.0.0.1:{}/through-auto", peers.http_port())});
  EXPECT_EQ(r.out, "GET /through-auto");
  // `p` is refreshed on every round, so the checks below read the same snapshot that met the
  // condition.
  ASSERT_TRUE(eventually([&] {
    p = core.get("/proxies")["proxies"];
    return !p["direct"]["history"].empty() && !p["block"]["history"].empty();
  }));
  EXPECT_GE(p["direct"]["history"][0]["delay"].get<int>(), 1);
  // A delay of 0 marks a failed test, which is why a success must report at least 1 even on the
  // loopback.
  EXPECT_EQ(p["block"]["history"][0]["delay"], 0);
  EXPECT_EQ(p["auto"]["now"], "direct");
  EXPECT_GE(check.requests(), 1);

  // Delay tests on demand, recorded in the same history.
  std::string test = fmt::format("url=http%3A%2F%2F127.0.0.1%3A{}%2Fgenerate_204&timeout=3000", check.port());
  auto d = core.get("/proxies/direct/delay?" + test);
  EXPECT_GE(d["delay"].get<int>(), 1);
  auto g = core.get("/group/auto/delay?" + test);
  EXPECT_GE(g["direct"].get<int>(), 1);
  EXPECT_EQ(g["block"], 0);
  // One entry from the round that traffic started, one from the single delay test and one from the
  // group test. The group's interval of three minutes keeps a further round from adding a fourth.
  EXPECT_EQ(core.get("/proxies")["proxies"]["direct"]["history"].size(), 3U);
  // With the check server answering 500 the same delay test fails, and the controller reports 503.
  check.set(500, 0);
  EXPECT_EQ(core.call("GET", "/proxies/direct/delay?" + test).status, 503);
  EXPECT_EQ(core.call("GET", "/proxies/direct/delay?timeout=100").status, 400);
  EXPECT_EQ(core.call("GET", "/proxies/none/delay?" + test).status, 404);
  // "direct" exists but is an outbound and not a group, so the group route does not know it.
  EXPECT_EQ(core.call("GET", "/group/direct/delay?" + test).status, 404);
}

// Many clients at once, each sending 1 MiB of header: each is refused with 431 while the core keeps only a
// bounded part of each header, and it serves on afterwards.
TEST(CoreController, MebibyteHeadersAreRefusedWithBoundedMemory) {
  CheckServer check;
  Core core(check.port());
  ASSERT_TRUE(core.running());
  TempDir dir;
  std::string header = (dir.path() / "header").string();
  // curl sends no header line past 100 KiB and no request past 1 MiB, so its header is 16 lines of about
  // 64 KiB, just under a mebibyte; the raw clients below send a whole mebibyte in one line.
  {
    std::ofstream out(header);
    // Each line is 10 characters of name and 65488 of value, 65500 bytes with the line end on the
    // wire. Sixteen make 1048000, which leaves 576 bytes below a mebibyte for the request line and
    // the other headers.
    for (int i = 0; i < 16; ++i) out << fmt::format("X-Big-{:02}: ", i) << std::string(65500 - 12, 'a') << "\n";
  }
  // An ordinary request goes first so that the cost of serving one is already in the first
  // reading.
  EXPECT_EQ(core.call("GET", "/version").status, 200);
  long before = peak_kib(core.pid());
  ASSERT_GT(before, 0);
  constexpr int kClients = 24;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The same holds for `raw_answers`.
  std::vector<CommandOutput> outputs(kClients);
  std::vector<std::thread> clients;
  SpawnOptions o;
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop moves on; the rest is captured by reference
    // and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      // The "@" form makes curl read the header lines from the file. The right secret goes along,
      // so a refusal is due to the size and not to a missing authorization.
      auto r = run_command({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                            "Authorization: Bearer " + kSecret, "-H", "@" + header, core.url("/version")},
                           30s, 1 << 16, o);
      if (r) outputs[i] = std::move(*r);
    });
  }
  std::string one_line = fmt::format("GET /version HTTP/1.1\r\nAuthorization: Bearer {}\r\nX-Big: {}\r\n\r\n", kSecret,
                                     std::string(1 << 20, 'a'));
  std::vector<std::string> raw_answers(8);
  for (auto& answer : raw_answers) {
    clients.emplace_back([&] {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), core.controller_port()), ec);
      asio::write(s, asio::buffer(one_line), ec);  // the core may close before taking all of it
      char buf[4096];
      // Reads until the connection ends or fails; what arrived before that is kept for the check.
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        answer.append(buf, n);
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& a : raw_answers) EXPECT_TRUE(a.starts_with("HTTP/1.1 431 ")) << a.substr(0, 100);
  int refused = 0;
  for (const auto& out : outputs) {
    // curl may still be sending when the answer and the close arrive; it then reports a send error.
    if (out.out == "431") ++refused;
    // curl's codes 55 and 56 are failures to send and to receive.
    EXPECT_TRUE(out.out == "431" || out.status.code == 55 || out.status.code == 56)
        << out.out << " " << out.status.code << " " << out.err;
  }
  // At least one client must have seen the status itself, or send errors alone could satisfy the
  // loop above.
  EXPECT_GT(refused, 0);
  long after = peak_kib(core.pid());
  std::printf("core peak resident memory %ld KiB before, %ld KiB after %d oversized requests\n", before, after,
              kClients + 8);
  // The 32 requests carry about 32 MiB of headers together. A growth below 8 MiB leaves less than
  // 256 KiB for each, so the headers cannot all have been held whole.
  EXPECT_LT(after - before, 8 * 1024) << "the peak grew from " << before << " KiB to " << after << " KiB";
  EXPECT_TRUE(core.running());
  EXPECT_EQ(core.call("GET", "/version").status, 200);
}

// A raw connection that has sent `text` and waits; reads give up after a minute.
struct Held {
  // Must come before the socket, which is built on it and has to be destroyed first. Neither the
  // context nor this struct can be moved, so the tests keep these objects behind unique_ptr.
  asio::io_context io;
  tcp::socket s{io};
  Held(uint16_t port, const std::string& text) {
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) asio::write(s, asio::buffer(text), ec);
    timeval limit{60, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // True when the core closed the connection (rather than the wait running out).
  bool closed_by_peer() {
    char c;
    boost::system::error_code ec;
    // A reply byte before the close would leave the error code clear and the result false, so true
    // means closed without an answer. A reset counts as well, since closing a socket with unread
    // data can send one.
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// Ends after a complete header line but without the empty line that closes a request head, so the
// core goes on waiting for more.
constexpr std::string_view kUnfinishedHead = "GET /version HTTP/1.1\r\nHost: x\r\n";

TEST(CoreController, UnfinishedRequestsAreClosedAndConnectionsBeyondTheCapRefused) {
  CheckServer check;
  Core core(check.port());
  ASSERT_TRUE(core.running());
  std::vector<std::unique_ptr<Held>> held;
  // Opened one after the other, so front() is the oldest connection and `extra` below is the
  // 129th.
  for (int i = 0; i < 128; ++i) held.push_back(std::make_unique<Held>(core.controller_port(), std::string(kUnfinishedHead)));
  Held extra(core.controller_port(), std::string(kUnfinishedHead));
  EXPECT_TRUE(held.front()->closed_by_peer()) << "the oldest without an authorized request gives its place up";
  EXPECT_TRUE(extra.closed_by_peer()) << "a request head that never ends is given up";
  EXPECT_TRUE(held.back()->closed_by_peer());
  held.clear();
  EXPECT_TRUE(eventually([&] { return core.call("GET", "/version").status == 200; }));
  EXPECT_TRUE(core.running());
}

TEST(CoreController, RunningOutOfDescriptorsRefusesConnectionsAndKeepsServing) {
  CheckServer check;
  // Soft and hard limit alike, so the core cannot raise its way out.
  Core core(check.port(), "ulimit -n 128");
  ASSERT_TRUE(core.running());
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 120; ++i) held.push_back(std::make_unique<Held>(core.controller_port(), std::string(kUnfinishedHead)));
  // A lone 5 is the version byte that opens a SOCKS5 greeting; the rest never comes, so the
  // connection stays half open. With 120 on each listener there are 240 connections against 128
  // descriptors, and the last one cannot get its own.
  for (int i = 0; i < 120; ++i) held.push_back(std::make_unique<Held>(core.mixed(), "\x05"));
  EXPECT_TRUE(held.back()->closed_by_peer()) << "a connection without a descriptor is refused, not left waiting";
  EXPECT_TRUE(core.running());
  // Closing this side lets the core free its descriptors. That takes a moment, so the next request
  // is retried until it succeeds.
  held.clear();
  // Once descriptors are free again both listeners serve; the first proxied request resolves a name.
  EXPECT_TRUE(eventually([&] { return core.call("GET", "/version").status == 200; }));
  auto through = curl({"--max-time", "20", "-x", fmt::format("http://127.0.0.1:{}", core.mixed()), "-o", "/dev/null",
                       "-w", "%{http_code}", fmt::format("http://localhost:{}/generate_204", check.port())});
  EXPECT_EQ(through.out, "204") << through.err;
  EXPECT_TRUE(core.running());
}

TEST(CoreController, SoftDescriptorLimitIsRaisedToTheHardOne) {
  CheckServer check;
  // The soft limit is lowered first so that it already lies below the new hard one. If the shell
  // may not set 4096, the core does not start and the check of running() fails.
  Core core(check.port(), "ulimit -Sn 256 && ulimit -Hn 4096");
  ASSERT_TRUE(core.running());
  std::ifstream in(fmt::format("/proc/{}/limits", core.pid()));
  std::string line;
  // The condition does all the work: the loop stops with `line` on the wanted row.
  while (std::getline(in, line) && !line.starts_with("Max open files")) {
  }
  // The first number is the soft limit and the second the hard one, so the soft value must have
  // gone from 256 to 4096.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(Max open files\s+4096\s+4096\s)"))) << line;
}

}  // namespace
}  // namespace zv::test
