// Application policies across the process boundary: a real vesmark-core with policy slots, its front
// controller answering /app-policies and passing the engine's routes through (streams included), and a
// stand-in application (policy_probe) whose open connection is cut when a block policy arrives.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "peers.hpp"
#include "tests/common/free_port.hpp"

using namespace zv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// 39 characters long, above the 32 that the first test finds to be enough when slots are present.
const std::string kSecret = "0123456789abcdef0123456789abcdef-policy";
const std::string kRefused = "create service: application controller must use an authenticated loopback address\n";
// The three literals join into one comma-separated list without brackets or a trailing comma.
// config() puts it inside the "rules" array, and a test can append another rule after a comma.
constexpr const char* kSlots =
    R"({"inbound":["zorvantel-app-block"],"process_path_regex":["^$"],"action":"reject"},)"
    R"({"inbound":["zorvantel-app-proxy"],"process_path_regex":["^$"],"outbound":"select"},)"
    R"({"inbound":["zorvantel-app-direct"],"process_path_regex":["^$"],"outbound":"direct"})";

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is used. Writing the same name again replaces the old file.
std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  auto p = (dir.path() / name).string();
  std::ofstream(p) << text;
  return p;
}

using test_ports::free_port;

std::string config(uint16_t mixed, const std::string& controller, const std::string& secret, const std::string& rules,
                   const std::string& log = "") {
  // Doubled braces are fmt's escape for a literal brace. The values go in without JSON escaping,
  // so they must already be valid inside the quotes. Empty rules leave an empty array, and an
  // empty log leaves out the "output" key.
  return fmt::format(R"({{
    "log": {{"level": "info"{}}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {}}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}, {{"type": "selector", "tag": "select", "outbounds": ["direct"]}}],
    "route": {{"find_process": true, "rules": [{}], "final": "direct"}},
    "experimental": {{"clash_api": {{"external_controller": "{}", "secret": "{}"}}}}
  }})",
                     log.empty() ? "" : fmt::format(R"(, "output": "{}")", log), mixed, rules, controller, secret);
}

CommandOutput core(std::vector<std::string> args) {
  args.insert(args.begin(), VESMARK_CORE);
  SpawnOptions o;
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  auto r = run_command(args, 60s, 1 << 20, o);
  EXPECT_TRUE(r) << r.error();
  // A run that could not be made is recorded as a test failure, and the default result lets the
  // caller carry on to its own checks.
  return r ? std::move(*r) : CommandOutput{};
}

bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
  // The condition is tried every 20 ms and success returns at once, so the limit costs time only
  // on failure. The steady clock keeps a change of the system time from moving the deadline.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct Answer {
  // Stays 0 when the connection fails or no status line arrives, so it never equals an expected
  // code.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One HTTP/1.1 request on a fresh connection, read to its end.
Answer request(uint16_t port, const std::string& method, const std::string& path, const std::string& auth,
               const std::string& body = "") {
  Answer a;
  tcp::iostream s(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Once this deadline passes, stream operations fail, so a server that never finishes cannot hang
  // the test.
  s.expires_after(60s);
  if (!s) return a;
  s << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!auth.empty()) s << "Authorization: " << auth << "\r\n";
  // A PUT states its length even when the body is empty ("Content-Length: 0"); other methods send
  // these headers only with a body.
  if (!body.empty() || method == "PUT") s << "Content-Type: application/json\r\nContent-Length: " << body.size() << "\r\n";
  s << "\r\n" << body << std::flush;
  std::string line;
  if (!std::getline(s, line)) return a;
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the length check.
  if (line.size() >= 12) a.status = std::atoi(line.c_str() + 9);
  // getline removes the "\n" but leaves the "\r", so the blank line that ends the headers reads as
  // "\r".
  while (std::getline(s, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    a.headers[name] = value;
  }
  // The request asked for "Connection: close", so the end of the stream marks the end of the
  // answer. The extra parentheses keep this from being parsed as a function declaration.
  std::string rest((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
  if (a.headers["transfer-encoding"] == "chunked") {
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Sizes are hexadecimal. For "5\r\nhello\r\n" at pos 0, eol is 1, the data starts at 3, and
      // pos moves to 10, past the line end that follows the data.
      size_t len = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      a.body += rest.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
  } else {
    a.body = rest;
  }
  return a;
}

// A core started with `run` and waited for through its readiness marker.
struct RunningCore {
  // Picks the ports, writes the config, starts the core and waits for its marker file. A failure
  // is recorded and leaves ready false, because a constructor cannot use ASSERT to end the test;
  // each test must therefore assert ready before going on.
  RunningCore(const std::string& rules, const std::string& secret = kSecret) {
    mixed = free_port();
    controller = free_port();
    log = (dir.path() / "core.log").string();
    std::string cfg = write(dir, "config.json", config(mixed, fmt::format("127.0.0.1:{}", controller), secret, rules, log));
    std::string marker = (dir.path() / "ready").string();
    SpawnOptions o;
    o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ZORVANTEL_READY_FILE", marker}};
    o.capture_stderr = true;
    auto c = spawn({VESMARK_CORE, "run", "-c", cfg}, o);
    if (!c) {
      ADD_FAILURE() << c.error();
      return;
    }
    child = std::move(*c);
    // Also stops waiting when the core exits, so a bad start fails early rather than after 30
    // seconds. The marker is looked for again afterwards, because the wait succeeds in that case
    // too.
    ready = wait_for([&] { return std::filesystem::exists(marker) || child.try_wait().has_value(); }) &&
            std::filesystem::exists(marker);
    if (!ready) ADD_FAILURE() << "core did not become ready: " << log_text();
  }
  ~RunningCore() {
    if (child.pid() > 0) child.terminate(15s);
  }
  [[nodiscard]] std::string log_text() const {
    auto text = read_file_limited(log, 1 << 20);
    // An unreadable log gives an empty text, so a failure message can still be built from it.
    return text ? *text : std::string();
  }

  // SIGTERM, then the exit status and everything the core wrote on standard error.
  std::pair<int, std::string> stop() {
    child.signal(SIGTERM);
    auto status = child.wait_for(30s);
    std::string err;
    char b[4096];
    ssize_t n;
    while ((n = ::read(child.stderr_fd(), b, sizeof b)) > 0) err.append(b, static_cast<size_t>(n));
    // The code is -1 when the core did not exit within the limit, which cannot pass for a clean 0.
    return {status ? status->code : -1, err};
  }

  // Sends kSecret whatever secret the constructor was given, so it suits cores started with the
  // default one.
  Answer put(const std::string& body) { return request(controller, "PUT", "/app-policies", "Bearer " + kSecret, body); }

  // Holds the config, log and marker. Members are destroyed after the destructor's body, so the
  // directory outlasts the terminate call there.
  TempDir dir;
  uint16_t mixed = 0, controller = 0;
  std::string log;
  Child child;
  bool ready = false;
};

// The stand-in application, reporting its connection's fate one word a line.
struct Probe {
  Probe(uint16_t mixed, uint16_t echo) {
    SpawnOptions o;
    o.capture_stdout = true;
    auto c = spawn({POLICY_PROBE, std::to_string(mixed), std::to_string(echo)}, o);
    if (!c) {
      ADD_FAILURE() << c.error();
      return;
    }
    child = std::move(*c);
  }
  // The next word, or "" when none came within the limit.
  std::string next(std::chrono::milliseconds limit = 30s) {
    // One deadline covers the whole call, so output arriving in pieces does not extend the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered words go first: a single read may bring "connected\nclosed\n", and the second
      // word must wait for the next call.
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string word = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return word;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{child.stdout_fd(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[256];
      ssize_t n = ::read(child.stdout_fd(), b, sizeof b);
      // End of output also gives "", at once, so an empty word can mean that the probe has exited.
      if (n <= 0) return "";
      buffer.append(b, static_cast<size_t>(n));
    }
  }
  Child child;
  std::string buffer;
};

TEST(CorePolicies, FrontControllerRefusesUnsafeAddressesOnlyWithSlots) {
  TempDir dir;
  const std::string good = kSecret;
  // The 31 and 32 character secrets sit on either side of the length limit, with the address
  // unchanged. "localhost" shows that a loopback name is accepted as well as a numeric address.
  struct Case {
    std::string address, secret;
    bool refused;
  } cases[] = {
      {"0.0.0.0:29090", good, true},
      {"127.0.0.1:1000", good, true},
      {"127.0.0.1:29090", std::string(31, 'x'), true},
      {"127.0.0.1:29090", std::string(32, 'x'), false},
      {"localhost:29090", good, false},
  };
  for (const auto& c : cases) {
    for (bool slots : {true, false}) {
      auto r = core({"check", "-c", write(dir, "c.json", config(free_port(), c.address, c.secret, slots ? kSlots : ""))});
      bool refused = c.refused && slots;
      EXPECT_EQ(r.status.code, refused ? 1 : 0) << c.address << " slots " << slots << ": " << r.err;
      EXPECT_EQ(r.err, refused ? kRefused : "") << c.address << " slots " << slots;
    }
  }
  // Slot and marker errors end the check with their own texts.
  struct Bad {
    // The first list has one slot of the three, the second repeats the block slot after a full
    // set, and the third puts the resolve marker beside another inbound.
    std::string rules, error;
  } bad[] = {
      {R"({"inbound":["zorvantel-app-block"],"action":"reject"})", "incomplete application policy slots\n"},
      {std::string(kSlots) + R"(,{"inbound":["zorvantel-app-block"],"action":"reject"})", "duplicate application policy slot\n"},
      {R"({"inbound":["zorvantel-clash-resolve","in"],"action":"resolve"})", "invalid Clash resolve marker\n"},
  };
  for (const auto& b : bad) {
    // Address and secret are acceptable here, so the rules alone must cause the error.
    auto r = core({"check", "-c", write(dir, "c.json", config(free_port(), "127.0.0.1:29090", good, b.rules))});
    EXPECT_EQ(r.status.code, 1) << b.rules;
    EXPECT_EQ(r.err, b.error) << b.rules;
  }
}

TEST(CorePolicies, RouteAnswersAndPassesTheEngineRoutesThrough) {
  RunningCore c(kSlots);
  ASSERT_TRUE(c.ready);
  const std::string bearer = "Bearer " + kSecret;
  // A GET with a wrong token gets 401 and not 405, so the secret is checked before the method. The
  // padded "{}" is exactly 262144 bytes long and is accepted, which fixes the largest body that
  // must still work. Policies for "zoom" report 0 closed because no such application has a
  // connection.
  struct Case {
    std::string method, auth, body;
    int status;
    std::string reply;
  } cases[] = {
      {"PUT", "", "{}", 401, "unauthorized\n"},
      {"GET", "Bearer wrong", "", 401, "unauthorized\n"},
      {"PUT", "Bearer " + kSecret.substr(1), "{}", 401, "unauthorized\n"},
      {"GET", bearer, "", 405, "method not allowed\n"},
      {"DELETE", bearer, "", 405, "method not allowed\n"},
      {"PUT", bearer, "[]", 400, "invalid policies\n"},
      {"PUT", bearer, R"({"a":"block"}{"b":"block"})", 400, "invalid policies\n"},
      {"PUT", bearer, R"({"a":true})", 400, "invalid policies\n"},
      {"PUT", bearer, std::string(262145, ' '), 400, "invalid policies\n"},
      {"PUT", bearer, R"({"bin/app":"block"})", 400, "invalid application name\n"},
      {"PUT", bearer, R"({"app":"inherit"})", 400, "invalid application policy\n"},
      {"PUT", bearer, R"({"zoom":"block"})", 200, "{\"applied\":true,\"closed\":0}\n"},
      {"PUT", bearer, "{}" + std::string(262142, ' '), 200, "{\"applied\":true,\"closed\":0}\n"},
  };
  for (const auto& t : cases) {
    auto a = request(c.controller, t.method, "/app-policies", t.auth, t.body);
    // The cut keeps the 256 KiB bodies out of failure messages.
    EXPECT_EQ(a.status, t.status) << t.method << " " << t.body.substr(0, 40);
    EXPECT_EQ(a.body, t.reply) << t.method << " " << t.body.substr(0, 40);
    // Names were lowered by request(), and a missing header reads as an empty string, which fails
    // the comparison.
    EXPECT_EQ(a.headers["content-type"], t.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    if (t.status == 405) {
      EXPECT_EQ(a.headers["allow"], "PUT");
    }
  }

  // Every other route is the engine's own controller, which checks the secret itself.
  auto version = request(c.controller, "GET", "/version", bearer);
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.body.find("\"version\""), std::string::npos) << version.body;
  EXPECT_EQ(request(c.controller, "GET", "/version", "").status, 401);
  EXPECT_EQ(request(c.controller, "GET", "/proxies/nothing", bearer).status, 404);
  // Answers without a body (a node switch, closing every connection) come through whole too.
  auto switched = request(c.controller, "PUT", "/proxies/select", bearer, R"({"name":"direct"})");
  EXPECT_EQ(switched.status, 204);
  EXPECT_EQ(switched.body, "");
  EXPECT_EQ(request(c.controller, "DELETE", "/connections", bearer).status, 204);

  // The engine's controller listens on an internal loopback port that any local user can reach: it
  // refuses requests without the secret there too.
  std::regex listening(R"(restful api listening at 127\.0\.0\.1:(\d+))");
  std::vector<int> ports;
  std::string text = c.log_text();
  for (std::sregex_iterator it(text.begin(), text.end(), listening), end; it != end; ++it) ports.push_back(std::stoi((*it)[1]));
  // Both the front and the internal controller log this line, so exactly two ports are expected.
  // Their order is not assumed: the one that differs from c.controller is the internal one.
  ASSERT_EQ(ports.size(), 2U) << text;
  int internal = ports[0] == c.controller ? ports[1] : ports[0];
  ASSERT_NE(internal, c.controller);
  EXPECT_EQ(request(static_cast<uint16_t>(internal), "GET", "/version", "").status, 401);
  EXPECT_EQ(request(static_cast<uint16_t>(internal), "GET", "/traffic", "").status, 401);
  EXPECT_EQ(request(static_cast<uint16_t>(internal), "GET", "/version", bearer).status, 200);

  // The traffic stream comes through the front a line at a time, not held back in a buffer.
  tcp::iostream s(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.controller));
  // request() reads until the connection closes, which an endless stream would not do, so this
  // reads by hand. The deadline turns a held-back stream into a failed read.
  s.expires_after(60s);
  s << "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " << bearer << "\r\n\r\n" << std::flush;
  std::string line;
  ASSERT_TRUE(std::getline(s, line));
  EXPECT_EQ(line, "HTTP/1.1 200 OK\r");
  bool chunked = false;
  while (std::getline(s, line) && line != "\r") chunked = chunked || line == "Transfer-Encoding: chunked\r";
  ASSERT_TRUE(chunked);
  // Each line in a chunk of its own; a chunk of size zero would end the answer.
  for (int i = 0; i < 3; ++i) {
    std::string size_line, data, end;
    ASSERT_TRUE(std::getline(s, size_line)) << "line " << i;
    // Conversion stops at the "\r". An 18-byte line, for instance, is announced as "12" in
    // hexadecimal.
    size_t size = std::stoul(size_line, nullptr, 16);
    ASSERT_GT(size, 0U) << "the stream ended at line " << i;
    data.resize(size);
    ASSERT_TRUE(s.read(data.data(), static_cast<std::streamsize>(size)));
    EXPECT_TRUE(data.starts_with("{\"up\":") && data.ends_with("}\n")) << data;
    // Consumes the line end after the data; without this the next size line would be read as
    // empty.
    ASSERT_TRUE(std::getline(s, end));
    EXPECT_EQ(end, "\r");
  }
  // The core closes cleanly with the stream still open, and reports nothing.
  auto [code, err] = c.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
}

TEST(CorePolicies, BlockPolicyCutsTheApplicationsOpenConnection) {
  // Declared before the core and the probes, so it is destroyed last and the echo server outlives
  // the connections made through it.
  test::Peers peers;
  RunningCore c(kSlots);
  ASSERT_TRUE(c.ready);
  // Builds the whole reply, so closed(1) is {"applied":true,"closed":1} and a newline.
  auto closed = [](int n) { return fmt::format("{{\"applied\":true,\"closed\":{}}}\n", n); };

  // An application without a policy connects; giving it one (direct) closes its connection.
  Probe first(c.mixed, peers.echo_port());
  // Waiting for this word puts the connection in place before the policy is sent; otherwise the
  // count could be 0.
  ASSERT_EQ(first.next(), "connected");
  auto a = c.put(R"({"policy_probe":"direct"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, closed(1));
  EXPECT_EQ(first.next(), "closed");

  // Setting the same policy again leaves it alone; blocking it cuts it off at once.
  Probe second(c.mixed, peers.echo_port());
  ASSERT_EQ(second.next(), "connected");
  // The probe's policy is unchanged and "other-app" has no connection, so nothing is closed
  // although the table differs.
  EXPECT_EQ(c.put(R"({"policy_probe":"direct","other-app":"proxy"})").body, closed(0));
  EXPECT_EQ(c.put(R"({"policy_probe":"block"})").body, closed(1));
  EXPECT_EQ(second.next(), "closed");

  // While blocked it cannot connect; the empty table lifts every policy.
  Probe third(c.mixed, peers.echo_port());
  EXPECT_EQ(third.next(), "refused");
  // The refused probe never got a connection, so lifting the block has none to close.
  EXPECT_EQ(c.put("{}").body, closed(0));
  Probe fourth(c.mixed, peers.echo_port());
  EXPECT_EQ(fourth.next(), "connected");
  auto listed = request(c.controller, "GET", "/connections", "Bearer " + kSecret);
  // The fourth probe is still connected, and finding its name here shows that the engine ties the
  // connection to its process.
  EXPECT_NE(listed.body.find("policy_probe"), std::string::npos) << listed.body;
}

}  // namespace
