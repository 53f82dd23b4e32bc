// corvelay-sub as a program: the client's exact call, full configurations, the subcommands, failure
// output and exit statuses, and downloads from a loopback HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;
using zv::json;

namespace {

// The path is made absolute while the program starts, because each child process runs in a
// temporary directory where a relative "fixtures" would not resolve. The test binary itself must
// therefore be started from the directory that holds fixtures.
const fs::path kFixtures = fs::current_path() / "fixtures";

// A code of -1 means that no result was obtained, since the program's own exit statuses in these
// tests are 0 and 1.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Puts the program's path in front of the arguments and runs it in `cwd`, for at most 60 seconds.
// With an empty `env` the options' environment is left unset. Otherwise the child gets PATH plus
// exactly the given entries, so a test that needs a controlled environment has to pass at least
// one variable.
Outcome run(std::vector<std::string> args, const fs::path& cwd, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), CORVELAY_SUB);
  zv::SpawnOptions options;
  options.cwd = cwd;
  if (!env.empty()) {
    // An entry of the caller's own named PATH replaces this one, because the loop below assigns
    // over it.
    std::map<std::string, std::string> full = {{"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : env) full[k] = v;
    options.env = full;
  }
  auto r = zv::run_command(args, std::chrono::seconds(60), 16 << 20, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // The expectation above has already marked the test as failed. The default Outcome lets the
  // caller go on to its own assertions, where code -1 stops those that demand 0.
  if (!r.ok()) return {};
  return {r->status.code, r->out, r->err};
}

// Returns the text after the last inner newline, with trailing newlines dropped first:
// "help\nerror: x\n" gives "error: x". Text of one line comes back whole, and empty text gives an
// empty string.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// An unreadable file yields a marker instead of an empty string, so a comparison with the expected
// contents fails and shows why.
std::string read_text(const fs::path& p) {
  auto text = zv::read_file_limited(p, 16 << 20);
  return text.ok() ? *text : std::string("<unreadable>");
}

// A loopback HTTP server: /sub answers a link list, /forbidden 403, /slow never answers. It records the
// User-Agent header of every request.
class LoopbackServer {
 public:
  // Binds, listens and reads the port back before the thread starts. A client may thus connect as
  // soon as the constructor returns: the kernel queues the connection until serve() accepts it.
  // Failures are reported with ADD_FAILURE because gtest's fatal assertions cannot be used in a
  // constructor.
  explicit LoopbackServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes the kernel choose a free one, so that tests running side by
    // side do not collide. getsockname then writes the chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then are the
  // descriptors closed. Closing them earlier could let serve() poll or accept on a number that is
  // already closed or reused.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  [[nodiscard]] std::string base() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the serving thread may append while the test looks
  // at the list.
  std::vector<std::string> agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  // Handles one connection at a time on the server's own thread. The 50 ms poll limit is what lets
  // an idle loop notice stop_; a plain blocking accept would keep the destructor waiting in
  // join().
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // TCP may deliver the headers in several pieces, so reading goes on until the blank line
      // that ends them. A request body is not looked for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Skips the four characters of "GET " and stops at the next space, then cuts the query. "GET
      // /sub?token=t HTTP/1.1" gives "/sub?token=t" and then "/sub".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      path = path.substr(0, path.find('?'));
      {
        std::lock_guard lock(mu_);
        // The needle is 14 bytes long, its leading line break included, so the value starts at ua
        // + 14. The search for the end of the line starts at ua + 2, or it would find the line
        // break the needle itself begins with. The header is recorded before the reply goes out,
        // so a client that has its answer is already in the list.
        size_t ua = request.find("\r\nUser-Agent: ");
        agents_.push_back(ua == std::string::npos ? "<none>"
                                                  : request.substr(ua + 14, request.find("\r\n", ua + 2) - ua - 14));
      }
      std::string reply;
      if (path == "/sub") {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
      } else if (path == "/forbidden") {
        // The body is there to be left out: the error line that LoopbackHttpSource expects for
        // this path ends with the status and holds none of these six bytes.
        reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
      } else {
        // Every path other than the two above ends here. Closing the descriptor would give the
        // client an end of file, and its own time limit would no longer be what ends the wait.
        held_.push_back(c);  // /slow: keep the connection open and silent
        continue;
      }
      (void)zv::write_all(c, reply);
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on the
  // other.
  std::atomic<bool> stop_{false};
  // Guards agents_ only. held_ needs no lock, since the serving thread alone fills it and the
  // destructor reads it after the join.
  std::mutex mu_;
  std::vector<std::string> agents_;
  std::vector<int> held_;
  std::thread thread_;
};

// gtest builds a new fixture object for each test, so every test has its own temporary directory.
// It serves as the child's working directory too, which is why tests can use relative output names
// and check that nothing else was left there.
class CliTest : public ::testing::Test {
 protected:
  zv::TempDir dir_{"cli"};
  fs::path cwd() const { return dir_.path(); }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed to a child process. A file of the same name is overwritten.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << text;
    return p.string();
  }
};

}  // namespace

// Standard output must hold the JSON and nothing else, since the client parses it as it stands;
// counts, paths and warnings belong on standard error.
TEST_F(CliTest, ClientCallPrintsOnlyTheJsonArray) {
  Outcome r = run({(kFixtures / "links.txt").string(), "--only-nodes", "--out", "-"}, cwd());
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = zv::parse_json(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  ASSERT_TRUE(doc->is_array());
  // Dumping the parsed document again must give the same bytes. That pins the two-space
  // indentation and the single newline at the end, and rules out stray text around the array.
  EXPECT_EQ(r.out, doc->dump(2) + "\n");
  json golden = json::parse(read_text(kFixtures / "links.golden.json"));
  EXPECT_EQ(*doc, golden["nodes"]);

  // The two counts are literals while the warning lines come from the golden file. A link added to
  // the fixture needs a change in both places.
  std::string want_err = "generated 18 nodes with 9 warnings\nconfig output: stdout\n";
  for (const auto& w : golden["warnings"]) want_err += "warning: " + w.get<std::string>() + "\n";
  EXPECT_EQ(r.err, want_err);
  EXPECT_TRUE(fs::is_empty(cwd()));  // no config.json left behind

  // HTML characters stay as they are, whole numbers from a JSON document lose their fraction.
  Outcome engine = run({write("e.json", R"({"outbounds": [{"type": "socks", "tag": "<a&b>", "server": "h", "server_port": 443.0}]})"),
                    "--only-nodes", "--out", "-"},
                   cwd());
  ASSERT_EQ(engine.code, 0) << engine.err;
  // The expected text is written out in full to pin what a parsed comparison would miss: keys in
  // alphabetical order although the input starts with "type", 443.0 printed as 443, and "<a&b>"
  // without escapes.
  EXPECT_EQ(engine.out,
            "[\n  {\n    \"server\": \"h\",\n    \"server_port\": 443,\n    \"tag\": \"<a&b>\",\n    \"type\": \"socks\"\n  }\n]\n");
  // Without warnings the first line ends after the node count, and "nodes" stays plural even for
  // one.
  EXPECT_EQ(engine.err, "generated 1 nodes\nconfig output: stdout\n");
}

TEST_F(CliTest, FullConfigurationIsMergedIntoTheDefaultTemplateAndWrittenOwnerOnly) {
  // The output exists beforehand with other contents and, after the chmod, with mode 0644. The run
  // must replace both the text and the mode.
  std::string out = write("config.json", "old contents");
  fs::create_directory(cwd() / "sub");
  ::chmod(out.c_str(), 0644);
  // The output path takes a detour through "sub", which was created above so that the path is
  // valid as spelled. The message checked below must name the plain path, so the program has to
  // normalise it before printing.
  Outcome r = run({"--url", write("sub.txt", "socks://h:1#HK 01\nsocks://h:2#JP 01\nwg://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D@w:51820?"
                                     "publickey=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA%3D&ip=10.0.0.2#WG\n"),
               "--out", "./sub/../config.json"},
              cwd());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "generated 3 nodes\nconfig path: " + out + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, where 0600 means read and write
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json config = json::parse(read_text(out));
  // HK 01 stands at index 27 of 29, so 27 entries come before the first converted node. The
  // WireGuard node is not among the outbounds: it goes to "endpoints", yet the first group still
  // offers it by its tag.
  ASSERT_EQ(config["outbounds"].size(), 29u);
  EXPECT_EQ(config["outbounds"][0]["outbounds"], json({"auto", "direct", "HK 01", "JP 01", "WG"}));
  EXPECT_EQ(config["outbounds"][27]["tag"], "HK 01");
  EXPECT_EQ(config["endpoints"][0]["tag"], "WG");
  // Only the length of the secret is compared, so the test does not depend on its value.
  EXPECT_EQ(config["experimental"]["clash_api"]["secret"].get<std::string>().size(), 32u);

  // A fresh file is created owner-only too.
  Outcome fresh = run({write("s2.txt", "socks://h:1#A\n"), "--out", "new.json", "--template", "cv-config-1.12"}, cwd());
  // This run names its template without the .json ending that `list` prints, and gives a relative
  // --out, which the child resolves against its own working directory.
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  ASSERT_EQ(::stat((cwd() / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One valid subscription and one existing output file serve every case, so each case differs from
// a working call in just the argument under test.
TEST_F(CliTest, FailuresPrintHelpThenTheErrorAndExitOne) {
  std::string sub = write("sub.txt", "socks://h:1#A\n");
  std::string keep = write("keep.json", "keep");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases cover clashing or absent sources, flag values and unreadable or unwritable paths.
  // All but the last point --out at keep.json, whose contents are compared after each run. A zero
  // and a negative timeout share one message, while "soon" fails earlier, when the duration is
  // parsed.
  for (const Case& c : {
           Case{{sub, "--url", sub, "--out", keep}, "subscription source specified both as argument and --url"},
           Case{{"--out", keep}, "subscription URL or file is required"},
           Case{{sub, "--template", "", "--out", keep}, "--template is required unless --only-nodes is set"},
           Case{{sub, "--timeout", "0", "--out", keep}, "--timeout must be positive"},
           Case{{sub, "--timeout=-1m30s", "--out", keep}, "--timeout must be positive"},
           Case{{sub, "--timeout", "soon", "--out", keep},
                "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\""},
           Case{{sub, sub, "--out", keep}, "accepts at most 1 arg(s), received 2"},
           Case{{write("empty.txt", "\n"), "--out", keep}, "subscription is empty"},
           Case{{sub, "--template", "/nonexistent/t.json", "--out", keep},
                "read \"/nonexistent/t.json\": No such file or directory (os error 2)"},
           Case{{sub, "--out", (cwd() / "no-such-dir" / "x.json").string()},
                "create output \"" + (cwd() / "no-such-dir" / "x.json").string() +
                    "\": No such file or directory (os error 2)"},
       }) {
    Outcome r = run(c.args, cwd());
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // The help text goes to standard error as well, and it comes before the error, because the
    // error has to be the last line. A client can therefore show that one line and ignore the
    // rest.
    EXPECT_NE(r.err.find("Generate corvelay configs from subscriptions"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err), "error: " + c.error);
    EXPECT_EQ(read_text(keep), "keep") << "a failed run must leave --out alone: " << c.error;
  }
  // The parser's own refusals: an unknown flag, an argument to a subcommand.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"list", "extra"}, {"version", "x"}}) {
    Outcome r = run(args, cwd());
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test. The wording
    // after "error: " is left open here, unlike in the cases above.
    EXPECT_EQ(last_line(r.err).rfind("error: ", 0), 0u) << r.err;
  }
}

// HOME points into the temporary directory, so the listing depends on the two files written here
// and not on the templates of whoever runs the tests.
TEST_F(CliTest, SubcommandsListVersionHelp) {
  fs::path home = cwd() / "home";
  fs::path user = home / ".config/corvelay-subscribe/internal/templates";
  fs::create_directories(user);
  std::ofstream(user / "mine.json") << "{}";
  std::ofstream(user / "readme.md") << "x";
  Outcome list = run({"list"}, cwd(), {{"HOME", home.string()}});
  ASSERT_EQ(list.code, 0) << list.err;
  // The user's mine.json follows the built-in names, and readme.md is left out because it is not a
  // .json file. "tun.json" comes before "tun_fakeip.json" since '.' sorts below '_'.
  EXPECT_EQ(list.out,
            "config_template_groups_rule_set_tun.json\nconfig_template_groups_rule_set_tun_fakeip.json\n"
            "config_template_no_groups_tun_VN.json\ncv-config-1.12.json\ncv-config-1.14.json\nmine.json\n");
  EXPECT_EQ(list.err, "");
  // A HOME of blanks counts as no home directory: the user's template is missing from the output.
  Outcome no_home = run({"list"}, cwd(), {{"HOME", "  "}});
  EXPECT_EQ(no_home.out.find("mine.json"), std::string::npos);

  Outcome version = run({"version"}, cwd());
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "v1.0.4\n");

  Outcome help = run({"--help"}, cwd());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--exclude-node-name"), std::string::npos);
  EXPECT_EQ(run({"help", "list"}, cwd()).out.find("List available templates") != std::string::npos, true);
  EXPECT_NE(run({"completion", "bash"}, cwd()).out.find("complete -o default -F"), std::string::npos);

  // A file named like a subcommand is reached with a directory part.
  write("list", "socks://h:1#A\n");
  Outcome file = run({"./list", "--only-nodes", "--out", "-"}, cwd());
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_NE(file.out.find("\"tag\": \"A\""), std::string::npos);
}

TEST_F(CliTest, LoopbackHttpSource) {
  LoopbackServer server("socks://h:1#Remote\n");
  // Exactly PATH and no_proxy: a proxy set in the caller's environment must not take loopback traffic.
  auto run = [&](std::vector<std::string> args, const fs::path& dir) {
    // The qualified name is needed because the lambda is called `run` too and hides the helper.
    // Since this environment is not empty, the helper gives the child only PATH and no_proxy.
    return ::run(std::move(args), dir, {{"no_proxy", "127.0.0.1"}});
  };
  // The scheme is in capitals to show that it is matched without regard to case, and the query
  // shows that a URL with parameters reaches /sub.
  Outcome ok = run({"HTTP://" + server.base() + "/sub?token=t", "--only-nodes", "--out", "-"}, cwd());
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("\"tag\": \"Remote\""), std::string::npos);
  Outcome custom = run({"http://" + server.base() + "/sub", "--ua", "probe/1", "--only-nodes", "--out", "-"}, cwd());
  EXPECT_EQ(custom.code, 0) << custom.err;
  // The first entry is the default User-Agent and the second the one given with --ua. Comparing
  // the whole list also proves that each run sent exactly one request.
  EXPECT_EQ(server.agents(), (std::vector<std::string>{"clashmeta", "probe/1"}));

  std::string forbidden = "http://" + server.base() + "/forbidden";
  Outcome denied = run({forbidden, "--only-nodes", "--out", "-"}, cwd());
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(last_line(denied.err), "error: fetch \"" + forbidden + "\": HTTP 403 Forbidden");

  std::string slow = "http://" + server.base() + "/slow";
  auto started = std::chrono::steady_clock::now();
  Outcome timed_out = run({slow, "--timeout", "300ms", "--only-nodes", "--out", "-"}, cwd());
  EXPECT_EQ(timed_out.code, 1);
  std::string line = last_line(timed_out.err);
  // Only the start of the line and the words "timed out" are pinned; what stands between them may
  // vary.
  EXPECT_EQ(line.rfind("error: fetch \"" + slow + "\": ", 0), 0u) << line;
  EXPECT_NE(line.find("timed out"), std::string::npos) << line;
  // The bound is far above the 300 ms asked for, to allow for slow machines, but below the
  // helper's own 60 seconds. It shows that --timeout ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(CliTest, SourcesAndTemplatesBeyondTheirLimitsAreRefused) {
  // In bytes these are 2097152 and 8388608, the numbers that the error messages below must name.
  constexpr size_t kSubscription = 2u << 20, kTemplate = 8u << 20;
  const std::string link = "socks://h:1#A\n";
  // Blank lines pad a one-node list to exactly the limit, then one byte over.
  std::string at = write("at.txt", link + std::string(kSubscription - link.size(), '\n'));
  // The link line is 14 bytes long, so the file above has 2097138 padding newlines and this one
  // 2097139. The pair shows that the limit itself is still accepted.
  std::string over = write("over.txt", link + std::string(kSubscription - link.size() + 1, '\n'));
  Outcome ok = run({at, "--only-nodes", "--out", "-"}, cwd());
  EXPECT_EQ(ok.code, 0) << ok.err;
  Outcome big = run({over, "--only-nodes", "--out", "-"}, cwd());
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(last_line(big.err), "error: read \"" + over + "\": file is larger than 2097152 bytes");
  // Two braces and kTemplate - 1 spaces make one byte more than the limit. Trailing spaces keep
  // the text valid JSON, so size is the only ground for refusing it.
  std::string tpl = write("t.json", "{}" + std::string(kTemplate - 1, ' '));
  Outcome big_template = run({at, "--template", tpl, "--out", "-"}, cwd());
  EXPECT_EQ(big_template.code, 1);
  EXPECT_EQ(last_line(big_template.err), "error: read \"" + tpl + "\": file is larger than 8388608 bytes");

  // The body exceeds the limit by the 14 bytes of the link line. The message for a download speaks
  // of the response body, where the one for a file speaks of the file.
  LoopbackServer server(link + std::string(kSubscription, '\n'));
  std::string url = "http://" + server.base() + "/sub";
  Outcome download = ::run({url, "--only-nodes", "--out", "-"}, cwd(), {{"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(download.code, 1);
  EXPECT_EQ(last_line(download.err), "error: read response \"" + url + "\": body is larger than 2097152 bytes");
}

TEST_F(CliTest, HostileSubscriptionsAtTheSizeLimitStayWithinBoundedMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "GNU time is not installed";
  constexpr size_t kLimit = 2u << 20;
  // Each line is 37 bytes, which makes more than 56,000 nodes. They all carry the same name, so
  // whatever the converter does about equal names is done at full scale.
  std::string links;
  while (links.size() + 40 < kLimit) links += "socks://u:p@h.example:1080#same name\n";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"brackets.yaml", "proxies: " + std::string(kLimit - 9, '[')},
      {"lines.yaml", [&] {
         // Nine bytes of key and then two bytes for each opened list: the loop ends at 2097151
         // bytes, one below the limit. Each bracket has a line to itself, whereas the case above
         // puts them all on one.
         std::string b = "proxies:\n";
         while (b.size() + 2 <= kLimit) b += "[\n";
         return b;
       }()},
      {"links.txt", links},
  };
  for (const auto& c : cases) {
    std::string path = write(c.name, c.body);
    ASSERT_LE(c.body.size(), kLimit);
    // GNU time writes its report to standard error after the program has ended, so the report is
    // the last line whatever the converter printed before it. %M is the peak resident memory in
    // KiB.
    auto r = zv::run_command({"/usr/bin/time", "-f", "peak %M", CORVELAY_SUB, path, "--only-nodes", "--out", (cwd() / "out.json").string()},
                             std::chrono::seconds(300), 1 << 20, {});
    ASSERT_TRUE(r.ok()) << r.error();
    std::string line = last_line(r->err);
    ASSERT_TRUE(line.starts_with("peak ")) << r->err.substr(0, 300);
    long kib = std::atol(line.c_str() + 5);
    // The exit status is printed but not checked, because these inputs may be converted or
    // refused; only the memory they take is bounded here, at 1 GiB.
    std::printf("%s: exit %d, peak %ld KiB\n", c.name.c_str(), r->status.code, kib);
    // The sanitizer build keeps freed memory in quarantine, which counts here too; unbounded reading
    // took tens of gigabytes for inputs of this kind.
    EXPECT_LT(kib, 1024L * 1024) << c.name;
  }
}

namespace {

// Runs the converter on `path` with its standard error in `err` and returns its peak resident memory
// in KiB, from the kernel's own accounting of the child.
long peak_kib(const std::string& path, const fs::path& err, const fs::path& out, int& code) {
  // The actions are carried out in the child, in the order they were added. Standard output is
  // discarded, and standard error goes to a file, which needs no reader while this process waits.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {CORVELAY_SUB, path, "--only-nodes", "--out", out.string()};
  // argv holds pointers into the strings of `args`, so `args` must neither change nor go out of
  // scope before the spawn. The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, CORVELAY_SUB, &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns an error number directly, with 0 for success. The -1 returned here cannot
  // be taken for a measurement, and callers check that the result is above zero.
  if (started != 0) return -1;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
  // highest peak of all children so far, and an earlier case could hide a later one.
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  // A child ended by a signal has no exit status and yields -1, so a crash cannot pass for a
  // refusal with status 1.
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return usage.ru_maxrss;
}

}  // namespace

TEST_F(CliTest, AliasesOfLongTextsAreBoundedByTheBytesTheyMake) {
  // A 100 KB text referenced 10,000 times; and the same text in a list of a thousand references that
  // is itself referenced, which a bound on the number of values lets grow to gigabytes first.
  const std::string text(100'000, 'x');
  // Copied out in full, the 10,000 references would make 10,000 x 100,000 bytes, about 1 GB, from
  // a file of some 140 KB.
  std::string many = "text: &t " + text + "\nproxies: [*t";
  for (int i = 1; i < 10'000; ++i) many += ", *t";
  many += "]\n";
  // Here 200 references to a list of 1,000 make only 200,000 values, but 200 x 1,000 x 100,000
  // bytes, about 20 GB. The loops start at 1 because the first reference is already in the text.
  std::string nested = "text: &t " + text + "\nlist: &l [*t";
  for (int i = 1; i < 1'000; ++i) nested += ", *t";
  nested += "]\nproxies: [*l";
  for (int i = 1; i < 200; ++i) nested += ", *l";
  nested += "]\n";
  for (const auto& [name, body] : {std::pair{"many.yaml", many}, std::pair{"nested.yaml", nested}}) {
    ASSERT_LE(body.size(), 2u << 20);
    const fs::path err = cwd() / "err.txt";
    int code = -1;
    const long kib = peak_kib(write(name, body), err, cwd() / "out.json", code);
    ASSERT_GT(kib, 0) << name;
    std::printf("%s: exit %d, peak %ld KiB\n", name, code, kib);
    // The ceiling is 256 MiB, about a quarter of what the smaller case would need if expanded, so
    // the refusal has to come before the copying and not after it.
    EXPECT_LT(kib, 256L * 1024) << name;
    EXPECT_EQ(code, 1) << name;
    EXPECT_EQ(last_line(read_text(err)), "error: YAML aliases expand too far") << name;
  }
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
// so here. A program that simply opened the path would hang until the helper's 60 seconds ran out.
TEST_F(CliTest, FifoSourceOrTemplateIsRefusedWithoutWaitingForAWriter) {
  std::string fifo = (cwd() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = write("sub.txt", "socks://h:1#A\n");
  for (const auto& args : {std::vector<std::string>{fifo, "--only-nodes", "--out", "-"},
                           std::vector<std::string>{sub, "--template", fifo, "--out", "-"}}) {
    Outcome r = run(args, cwd());
    EXPECT_EQ(r.code, 1);
    // The path appears twice: once from the "read" prefix and once from the reason itself.
    EXPECT_EQ(last_line(r.err), "error: read \"" + fifo + "\": " + fifo + " is not a regular file");
  }
}

TEST_F(CliTest, OutputReplacesALinkAtItsPathAndNeverWritesThroughIt) {
  std::string victim = write("victim.txt", "keep");
  // A write that followed this link would end up in victim.txt. The checks below demand that the
  // victim is unchanged and that the name has become a regular file of its own.
  fs::create_symlink(victim, cwd() / "out.json");
  std::string sub = write("sub.txt", "socks://h:1#A\n");
  Outcome r = run({sub, "--only-nodes", "--out", "out.json"}, cwd());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(cwd() / "out.json"));
  EXPECT_EQ(json::parse(read_text(cwd() / "out.json"))[0]["tag"], "A");
  struct stat st {};
  ASSERT_EQ(::stat((cwd() / "out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left beside it, and a failed write keeps the old document whole.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd())) names.insert(e.path().filename().string());
  // An exact set of names also catches a temporary file that the program failed to rename or
  // remove.
  EXPECT_EQ(names, (std::set<std::string>{"out.json", "sub.txt", "victim.txt"}));
  // A device stays the device and takes the document.
  Outcome device = run({sub, "--only-nodes", "--out", "/dev/null"}, cwd());
  EXPECT_EQ(device.code, 0) << device.err;
  // With enough rights, renaming a new file over /dev/null would succeed and leave an ordinary
  // file in its place, so the type is checked after the run.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  fs::create_directory(cwd() / "dir.json");
  Outcome into_dir = run({sub, "--only-nodes", "--out", "dir.json"}, cwd());
  EXPECT_EQ(into_dir.code, 1);
  // A directory as target is refused, and nothing may be dropped inside it either. The second
  // listing below checks that the failed run left no temporary file beside it.
  EXPECT_TRUE(fs::is_empty(cwd() / "dir.json"));
  names.clear();
  for (const auto& e : fs::directory_iterator(cwd())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"dir.json", "out.json", "sub.txt", "victim.txt"}));
}

// Whatever the program writes for the fixtures and the provider corpus, with every protocol allowed
// (ssr included), the core's check accepts as one outbound list: the converter left out, with a warning
// naming it, every node the core would refuse.
TEST_F(CliTest, EngineAcceptsEveryNodeConvertedFromTheFixturesAndTheCorpus) {
#ifndef VESMARK_CORE
  GTEST_SKIP() << "vesmark-core is not part of this build";
#else
  // The macro only says that the path was configured; the binary behind it may still be absent.
  if (!fs::exists(VESMARK_CORE)) GTEST_SKIP() << "vesmark-core was not built";
  size_t nodes = 0, refused = 0;
  for (const fs::path& dir : {kFixtures, fs::current_path() / "corpus"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      // Client INI is the interface's to read (its corpus test), not the converter's.
      if (e.path().string().ends_with(".golden.json") || e.path().extension() == ".ini") continue;
      // An empty --exclude-protocol clears the exclusion list, so that ssr links are converted as
      // well.
      Outcome conv = run({e.path().string(), "--only-nodes", "--out", "-", "--exclude-protocol", ""}, cwd());
      ASSERT_EQ(conv.code, 0) << e.path() << ": " << conv.err;
      json list = json::parse(conv.out);
      nodes += list.size();
      // The newline in the needle ties the match to the start of a line. The first warning is
      // found too, because the count and the output path are printed before it. Stepping one
      // character past a match is enough to look for the next.
      for (const char* line = conv.err.c_str(); (line = std::strstr(line, "\nwarning: ")) != nullptr; ++line) ++refused;
      // The converter prints a bare array, so it is placed under "outbounds" to make a document
      // the core can check. The same file is overwritten for each input.
      std::string path = write("nodes.json", json({{"log", {{"disabled", true}}}, {"outbounds", list}}).dump());
      auto check = zv::run_command({VESMARK_CORE, "check", "-c", path}, std::chrono::seconds(60));
      ASSERT_TRUE(check.ok());
      EXPECT_EQ(check->status.code, 0) << e.path() << ": " << check->err;
    }
  }
  // These minimums keep the test from passing on empty directories, or on a converter that drops
  // nearly everything or refuses nothing.
  EXPECT_GT(nodes, 100u);
  EXPECT_GT(refused, 40u);
#endif
}

TEST_F(CliTest, EngineAcceptsEveryTemplatesOutput) {
#ifndef VESMARK_CORE
  GTEST_SKIP() << "vesmark-core is not part of this build";
#else
  if (!fs::exists(VESMARK_CORE)) GTEST_SKIP() << "vesmark-core was not built";
  std::string sub = write("sub.txt",
                          "ss://YWVzLTI1Ni1nY206cGFzcw@hk.example:8388#HK 01\n"
                          "trojan://pw@jp.example:443?sni=jp.example#JP 01\n"
                          "socks://user:pw@us.example:1080#US 01\n"
                          "vless://11111111-2222-3333-4444-555555555555@sg.example:443?security=tls&sni=sg.example#SG 01\n"
                          "vmess://" + std::string("eyJhZGQiOiJ0dy5leGFtcGxlIiwicG9ydCI6NDQzLCJpZCI6IjExMTExMTExLTIyMjItMzMzMy00NDQ0LTU1NTU1NTU1NTU1NSIsInBzIjoiVFcgMDEifQ==") + "\n"
                          "wg://wg.example:51820?privateKey=tQwxtotIK7ZyeoqMb3tjul29wB3wHojFXJSs3uVmej0%3D"
                          "&publicKey=qTlzk1%2BRA1OvuR5eMee9AYniEU2eqrTMObazdL4jpP0%3D"
                          "&presharedKey=xfmeuBv9%2Fl7KYlkXhAWZSmdLSCOHkSA5M2idhv%2FEuCs%3D"
                          "&address=10.0.0.2/32&reserved=1,2,3&mtu=1280#WG 01\n");
  // The node list alone (WireGuard among the outbounds) is a valid outbound list too.
  {
    std::string out = (cwd() / "nodes.json").string();
    Outcome conv = run({sub, "--only-nodes", "--out", out}, cwd());
    ASSERT_EQ(conv.code, 0) << conv.err;
    std::ifstream in(out);
    std::string nodes((std::istreambuf_iterator<char>(in)), {});
    // Makes sure that the check below really covers a WireGuard node, which a converter that had
    // dropped it would otherwise pass.
    EXPECT_NE(nodes.find("\"wireguard\""), std::string::npos) << nodes;
    std::string doc = (cwd() / "nodes-doc.json").string();
    // The text is spliced in unparsed, so the core sees the very bytes the converter wrote. The
    // stream closes at the end of the statement, before the check starts.
    std::ofstream(doc) << R"({"outbounds": )" << nodes << "}";
    auto check = zv::run_command({VESMARK_CORE, "check", "-c", doc}, std::chrono::seconds(60));
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->status.code, 0) << check->err << check->out;
  }
  // Every template carries a tun inbound; the engine must accept each whole document.
  for (const char* name : {"cv-config-1.14.json", "cv-config-1.12.json", "config_template_groups_rule_set_tun_fakeip.json",
                           "config_template_groups_rule_set_tun.json", "config_template_no_groups_tun_VN.json"}) {
    // The five names are those that the `list` test expects as built in. A new template has to be
    // added to both by hand.
    std::string out = (cwd() / (std::string("out-") + name)).string();
    Outcome conv = run({sub, "--template", name, "--out", out}, cwd());
    ASSERT_EQ(conv.code, 0) << conv.err;
    auto check = zv::run_command({VESMARK_CORE, "check", "-c", out}, std::chrono::seconds(60));
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->status.code, 0) << name << ": " << check->err << check->out;
  }
#endif
}
