// Probe sessions against the build's own core: sessions of 1, 64 and 512 nodes start and end, every
// failure of begin_probe is answered with its error and leaves neither a file nor a process, the probe
// inbounds refuse clients without the session's credentials, and a probe core dies with its client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "diag_support.hpp"

namespace {

using namespace diag_test;
using zv::json;

std::string compact(const json& j) { return j.dump(); }

TEST(ProbeSession, BeginsWithOneSixtyFourAndFiveHundredTwelveNodesAndEndsWithoutTrace) {
  ZV_NEED_CORE();
  // Other tests in the same run may already have used ids, so the first round only records its id
  // and the later ones compare with it.
  std::optional<std::uint64_t> previous;
  for (std::size_t count : {std::size_t{1}, std::size_t{64}, std::size_t{512}}) {
    const std::string config = compact(nodes_config(count, 9));
    const auto started = std::chrono::steady_clock::now();
    auto id = probe::begin(config, tags(count));
    // The time is only printed; no check depends on it, so a slow machine does not fail here.
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(id) << id.error();
    std::printf("begin_probe with %zu nodes: ready after %.1f ms\n", count, took.count());
    // Ids count up from "0" within one run of the client.
    if (previous) {
      EXPECT_EQ(*id, std::to_string(*previous + 1));
    }
    previous = std::stoull(*id);

    // Every node has its own inbound, and each one is open once the session answers.
    auto first = probe::target(*id, "n0");
    // With one node this is "n" + 0, so `first` and `last` are the same inbound; with 512 it is
    // "n511".
    auto last = probe::target(*id, "n" + std::to_string(count - 1));
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->session->ports.size(), count);
    EXPECT_TRUE(accepts(first->port));
    EXPECT_TRUE(accepts(last->port));
    // The pid is copied out now because it is still needed after the session has ended.
    const pid_t core = first->session->process->pid();
    EXPECT_TRUE(pid_alive(core));
    ASSERT_EQ(own_probe_dirs().size(), 1u);
    // Overwriting both results with an error drops their hold on the session, so nothing in this
    // test keeps it in use while it is ended below.
    first = last = zv::fail("released");

    // A second begin is refused while this one is current; another id does not end it.
    auto second = probe::begin(config, tags(1));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "native.probeStillRunning");
    probe::end("not-" + *id);
    // The returned target is a temporary that is gone at the end of this line, so it holds no
    // session either.
    EXPECT_TRUE(probe::target(*id, "n0"));

    probe::end(*id);
    // These checks follow without any wait or retry, so `end` must have finished the core and
    // removed the directory before it returns.
    EXPECT_FALSE(pid_alive(core));
    EXPECT_TRUE(own_probe_dirs().empty());
    EXPECT_TRUE(own_children().empty());
    auto ended = probe::target(*id, "n0");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "native.probeEnded");
  }
}

TEST(ProbeSession, EveryFailureIsAnsweredWithItsErrorAndLeavesNothingBehind) {
  ZV_NEED_CORE();
  // Each of the following configurations starts from the valid one-node form and is broken in one
  // place, so the error can only come from that change.
  json forbidden = nodes_config(1, 9);
  forbidden["outbounds"][0]["tls"] = {{"enabled", true}, {"certificate_path", "/etc/shadow"}};
  json rejected = nodes_config(1, 9);
  // The client's own checks do not catch an unknown cipher; it takes the core to refuse it, which
  // covers the path where the started process exits.
  rejected["outbounds"][0]["method"] = "no-such-cipher";
  json group_only = nodes_config(1, 9);
  // The outbound still carries the tag n0, yet without a server it does not count as a node that
  // can be probed.
  group_only["outbounds"][0].erase("server");
  // Here `endpoints` is an object where an array is usual. The search for forbidden options has to
  // look into it all the same.
  json endpoints_object = nodes_config(1, 9);
  endpoints_object["endpoints"] = {{"type", "wireguard"}, {"private_key_path", "/root/key"}};

  // A valid configuration padded with blanks to exactly 8 MiB, and one byte more.
  std::string exact = compact(nodes_config(1, 9));
  // Trailing blanks are legal JSON whitespace, so only the size changes. The subtraction is
  // unsigned and needs a configuration shorter than the limit.
  exact.append(probe::kMaxConfigBytes - exact.size(), ' ');
  const std::string over = exact + " ";

  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> tags;
    std::string error;
  };
  // The row with 513 tags also brings 513 matching nodes, so that the count alone is refused. The
  // deeply nested row is well-formed JSON with 100000 brackets opened and closed, so only its
  // depth can be the reason.
  const std::vector<Case> cases = {
      {"no tags", compact(nodes_config(1, 9)), {}, "native.probeNodeCount"},
      {"513 tags", compact(nodes_config(513, 9)), tags(513), "native.probeNodeCount"},
      {"configuration over 8 MiB", over, tags(1), "native.configTooLarge"},
      {"not JSON", "{\"outbounds\": [", tags(1), "native.configInvalid"},
      {"nested far too deep",
       R"({"outbounds":[{"type":"direct","tag":"n0","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
       tags(1), "native.configInvalid"},
      {"forbidden option",
       compact(forbidden),
       tags(1),
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"certificate_path"}})"},
      {"forbidden option in endpoints",
       compact(endpoints_object),
       tags(1),
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"private_key_path"}})"},
      {"no outbounds", R"({"inbounds":[]})", tags(1), "native.configNoNodes"},
      {"missing node", compact(nodes_config(1, 9)), {"n0", "absent"}, "native.probeNodeNotFound"},
      {"node without server", compact(group_only), tags(1), "native.probeNodeNotFound"},
      {"empty outbounds", R"({"outbounds":[]})", tags(1), "native.probeNodeNotFound"},
      {"probe core exits", compact(rejected), tags(1), "native.probeConfigRejected"},
  };
  // A session that works comes first: it shows that the unbroken configuration is accepted, and
  // its id is the base for the count after the failures.
  auto before = probe::begin(compact(nodes_config(1, 9)), tags(1));
  ASSERT_TRUE(before) << before.error();
  probe::end(*before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = probe::begin(c.config, c.tags);
    // `*id` is evaluated only when the assertion fails, which is when there is a session id to
    // print.
    ASSERT_FALSE(id) << "session " << *id;
    EXPECT_EQ(id.error(), c.error);
    // Checked after each case and not once at the end, so a leftover is reported under the case
    // that caused it.
    EXPECT_TRUE(own_probe_dirs().empty());
    EXPECT_TRUE(own_children().empty());
  }

  // Exactly 8 MiB passes the size check; failures used up no id.
  auto id = probe::begin(exact, tags(1));
  ASSERT_TRUE(id) << id.error();
  // If the first session was "3", this one must be "4", although twelve refused calls lie between
  // them.
  EXPECT_EQ(*id, std::to_string(std::stoull(*before) + 1));
  probe::end(*id);
  EXPECT_TRUE(own_children().empty());
}

// Another program that picked one of the session's ports before the client bound it listens there first:
// the core cannot listen and exits. The client starts again on other ports, a bounded number of times.
TEST(ProbeSession, APortAnotherProgramListensOnFirstIsLeftForOthers) {
  ZV_NEED_CORE();
  struct Case {
    const char* name;
    int squatted_runs;
    bool starts;
  };
  // With one taken port the second run succeeds. With three, `begin` must give up: a fourth run
  // would no longer be held back by the wrapper and would start, so the expected failure limits
  // the client to three attempts.
  for (const Case c : {Case{"taken once", 1, true}, Case{"taken every time", 3, false}}) {
    SCOPED_TRACE(c.name);
    // `mkdtemp` writes the final name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zv-probe-squat-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // The core as a wrapper: on its first runs it hands its configuration over and waits until the port
    // is taken; later runs are the core alone.
    const fs::path wrapper = dir / "core";
    {
      // The inner block closes the stream before the wrapper is used. Its text must be on disk by
      // then, and Linux refuses to execute a file that is still open for writing.
      std::ofstream script(wrapper);
      // The script counts its runs in a file. A held-back run copies the configuration, its third
      // argument, under a temporary name and renames it, so the watcher never reads half a file.
      // It then waits up to 200 * 0.05 = 10 seconds for the marker. `exec` keeps the pid, so the
      // process the client started becomes the core itself.
      script << "#!/bin/sh\n"
             << "d='" << dir.string() << "'\n"
             << "n=$(($(cat \"$d/runs\" 2>/dev/null || echo 0) + 1)); echo $n > \"$d/runs\"\n"
             << "if [ $n -le " << c.squatted_runs << " ]; then\n"
             << "  cp \"$3\" \"$d/config-$n.tmp\" && mv \"$d/config-$n.tmp\" \"$d/config-$n\"\n"
             << "  i=0; while [ ! -e \"$d/taken-$n\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
             << "fi\n"
             << "exec '" << core_program().string() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    probe::set_core_program(wrapper);

    std::vector<int> squatters;
    std::vector<std::uint16_t> taken;
    // `begin` blocks this thread while the core is started and restarted, so the ports have to be
    // taken from another one. The vectors it fills are read only after the join.
    std::thread squatter([&] {
      for (int run = 1; run <= c.squatted_runs; ++run) {
        const fs::path config = dir / ("config-" + std::to_string(run));
        // Waits up to 400 * 25 ms = 10 seconds. If no configuration appears the thread just ends,
        // and the count of taken ports below reports it.
        for (int i = 0; i < 400 && !fs::exists(config); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!fs::exists(config)) return;
        std::ifstream in(config);
        const json probe_config = json::parse(in);
        // One occupied port is enough to make the core exit, so only the first inbound is used.
        const auto port = probe_config["inbounds"][0]["listen_port"].get<std::uint16_t>();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A port is recorded only when both bind and listen worked, so the size of `taken` proves
        // that each held-back run really met an occupied port.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) taken.push_back(port);
        // The socket stays open until the end of the case; closing it earlier would free the port
        // again.
        squatters.push_back(fd);
        // Creates the empty marker file the wrapper waits for. It must come after the listen, or
        // the core could get the port first.
        std::ofstream(dir / ("taken-" + std::to_string(run)));
      }
    });
    auto id = probe::begin(compact(nodes_config(4, 9)), tags(4));
    squatter.join();
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(c.squatted_runs));
    if (c.starts) {
      ASSERT_TRUE(id) << id.error();
      auto t = probe::target(*id, "n0");
      ASSERT_TRUE(t);
      // Looks at every inbound, since a restart that replaced only some ports could still hand out
      // the occupied one.
      for (const auto& [tag, port] : t->session->ports) {
        EXPECT_TRUE(std::find(taken.begin(), taken.end(), port) == taken.end()) << tag;
        EXPECT_TRUE(accepts(port)) << tag;
      }
      t = zv::fail("released");
      probe::end(*id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), "native.probeConfigRejected");
    }
    EXPECT_TRUE(own_probe_dirs().empty());
    EXPECT_TRUE(own_children().empty());
    for (int fd : squatters) ::close(fd);
    fs::remove_all(dir);
  }
  // The program path is kept beyond this test, so the real core is put back for the tests that run
  // after it.
  probe::set_core_program(core_program());
}

TEST(ProbeSession, InboundsServeOnlyClientsWithTheSessionCredentials) {
  ZV_NEED_CORE();
  auto id = probe::begin(compact(nodes_config(1, 9)), tags(1));
  ASSERT_TRUE(id) << id.error();
  auto t = probe::target(*id, "n0");
  ASSERT_TRUE(t);
  // A plain HTTP proxy request without credentials is turned away with 407.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(t->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The request has no Proxy-Authorization header, so it must be turned away before the target
  // address matters.
  const std::string request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The buffer is zeroed and the read leaves its last byte alone, so it can be used as a
  // terminated string.
  char buffer[256] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  // The blanks around the number make it match the status code and not digits inside another
  // value.
  EXPECT_NE(std::string(buffer).find(" 407 "), std::string::npos) << buffer;
  EXPECT_FALSE(t->session->credentials.password.empty());
  probe::end(*id);
}

TEST(ProbeSession, ConfigurationKeepsOnlyTheNodesAndRoutesEachInboundToItsNode) {
  // The input collects awkward cases: two outbounds share the tag A, B's detour names B itself,
  // C's detour is empty, and one entry is a plain string. The inbound, the route and the cache
  // setting are the user's own and must not reach the probe.
  const json input = {
      {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mine"}}})},
      {"outbounds", json::array({{{"type", "selector"}, {"tag", "A"}, {"outbounds", {"B"}}},
                                 {{"type", "shadowsocks"}, {"tag", "A"}, {"server", "a.test"},
                                  {"domain_resolver", "dns-x"}, {"detour", "B"}},
                                 {{"type", "trojan"}, {"tag", "B"}, {"server", "b.test"}, {"detour", "B"}},
                                 {{"type", "socks"}, {"tag", "C"}, {"server", "c.test"}, {"detour", ""}},
                                 "odd"})},
      {"endpoints", json::array({{{"type", "wireguard"}, {"tag", "wg"}, {"domain_resolver", "d"}}})},
      {"route", {{"rules", json::array({{{"action", "reject"}}})}, {"final", "B"}}},
      {"experimental", {{"cache_file", {{"enabled", true}}}}},
  };
  const probe::Credentials creds{"u", "p"};
  // Calls the builder directly, so no core is needed and the ports are plain numbers that nothing
  // listens on.
  auto built = probe::isolated_config::build(input, {{"A", 4001}, {"B", 4002}}, creds);
  ASSERT_TRUE(built) << built.error();
  const json& c = *built;
  EXPECT_EQ(c["log"], json({{"disabled", true}}));
  EXPECT_EQ(c["dns"], json({{"servers", json::array({{{"type", "local"}, {"tag", "probe-dns"}}})}}));
  ASSERT_EQ(c["inbounds"].size(), 2u);
  EXPECT_EQ(c["inbounds"][0]["tag"], "probe-0");
  EXPECT_EQ(c["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_EQ(c["inbounds"][0]["listen_port"], 4001);
  EXPECT_EQ(c["inbounds"][1]["tag"], "probe-1");
  EXPECT_EQ(c["inbounds"][1]["users"], json::array({{{"username", "u"}, {"password", "p"}}}));
  // Each inbound is tied to one outbound, so the port a client connects to decides which node is
  // used: 4001 leads to A and 4002 to B. The user's reject rule is gone, as it would block the
  // probes.
  EXPECT_EQ(c["route"]["rules"],
            json::array({{{"inbound", {"probe-0"}}, {"action", "route"}, {"outbound", "A"}},
                         {{"inbound", {"probe-1"}}, {"action", "route"}, {"outbound", "B"}}}));
  // The default is the first requested node and not the input's B.
  EXPECT_EQ(c["route"]["final"], "A");
  EXPECT_EQ(c["route"]["auto_detect_interface"], true);
  EXPECT_EQ(c["route"]["default_domain_resolver"], json({{"server", "probe-dns"}, {"strategy", "prefer_ipv4"}}));
  EXPECT_FALSE(c.contains("experimental"));
  // All five entries stay, also those not asked for, because a detour may refer to another
  // outbound by its tag.
  EXPECT_EQ(c["outbounds"].size(), 5u);
  // "dns-x" and "d" name resolvers that the new dns section, which has only "probe-dns", does not
  // contain; the references must go with them.
  EXPECT_FALSE(c["outbounds"][1].contains("domain_resolver"));
  EXPECT_EQ(c["outbounds"][4], "odd");
  EXPECT_FALSE(c["endpoints"][0].contains("domain_resolver"));

  // Hops: A -> B (B's detour names itself) is 2, B is 1, C with an empty detour is 1.
  const auto hops = probe::isolated_config::hops(c, {"A", "B", "C"});
  // The walk has to stop at a tag it has already passed, or B's detour to itself would never end.
  EXPECT_EQ(hops.at("A"), 2u);
  EXPECT_EQ(hops.at("B"), 1u);
  EXPECT_EQ(hops.at("C"), 1u);

  // An `endpoints` value that is not an array is left out of the result and does not make the
  // build fail.
  json object_endpoints = input;
  object_endpoints["endpoints"] = json::object();
  auto no_endpoints = probe::isolated_config::build(object_endpoints, {{"C", 1}}, creds);
  ASSERT_TRUE(no_endpoints);
  EXPECT_FALSE(no_endpoints->contains("endpoints"));
}

TEST(ProbeSession, StaleDirectoriesOfDeadClientsAreSweptLiveOnesKept) {
  zv::TempDir tmp;
  // A pid that cannot be running: the highest the kernel could hand out, plus one.
  const auto make = [&](const std::string& name) {
    fs::create_directory(tmp.path() / name);
    std::ofstream(tmp.path() / name / "config.json") << "{\"password\":\"secret\"}";
  };
  make(std::string(probe::kDirectoryPrefix) + "4194305-abc123");
  make(std::string(probe::kDirectoryPrefix) + std::to_string(::getpid()) + "-def456");
  make(std::string(probe::kDirectoryPrefix) + "1-ghi789");  // init is running
  // Holds the same dead pid but lacks the prefix, so a sweep that looked only at the number would
  // wrongly delete it.
  make("unrelated-4194305-x");
  probe::sweep_stale(tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / (std::string(probe::kDirectoryPrefix) + "4194305-abc123")));
  EXPECT_TRUE(fs::exists(tmp.path() / (std::string(probe::kDirectoryPrefix) + std::to_string(::getpid()) + "-def456")));
  EXPECT_TRUE(fs::exists(tmp.path() / (std::string(probe::kDirectoryPrefix) + "1-ghi789")));
  EXPECT_TRUE(fs::exists(tmp.path() / "unrelated-4194305-x"));
}

// Runs the helper and returns its output lines.
std::vector<std::string> run_holder(const std::vector<std::string>& extra, zv::Child* keep = nullptr) {
  zv::TempDir dir;
  const fs::path config = dir.path() / "nodes.json";
  std::ofstream(config) << compact(nodes_config(3, 9));
  std::vector<std::string> argv = {ZV_PROBE_HOLDER, core_program().string(), config.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  zv::SpawnOptions options;
  options.capture_stdout = true;
  auto child = zv::spawn(argv, options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  std::vector<std::string> lines;
  std::string line;
  char c = 0;
  // A holder that is kept prints only its core line and then pauses, so waiting for a second line
  // would block forever. With "quit" there are two.
  const std::size_t wanted = keep ? 1 : 2;
  // Reads byte by byte so that it stops right after the wanted line. If the output ends early the
  // loop ends too, and the caller gets fewer lines.
  while (lines.size() < wanted && ::read(child->stdout_fd(), &c, 1) == 1) {
    if (c != '\n') {
      line += c;
    } else {
      lines.push_back(std::exchange(line, ""));
    }
  }
  // Moving the child out leaves it running for the caller, who then has to end it; otherwise it is
  // waited for here.
  if (keep) *keep = std::move(*child);
  else child->wait();
  return lines;
}

// Gives -1 when there is no output or another line, such as "failed ..."; "core 4242" gives 4242,
// as the prefix is five characters long.
pid_t core_pid(const std::vector<std::string>& lines) {
  if (lines.empty() || !lines[0].starts_with("core ")) return -1;
  return static_cast<pid_t>(std::stol(lines[0].substr(5)));
}

TEST(ProbeSession, QuittingEndsTheSessionAndRefusesNewOnes) {
  ZV_NEED_CORE();
  const auto lines = run_holder({"quit"});
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_GT(core_pid(lines), 0) << lines[0];
  // The test holding the session sees it stopped, the core is gone at once, and the slot stays closed.
  EXPECT_EQ(lines[1], "stopped 1 core_gone 1 target native.probeEnded begin native.appQuitting");
}

TEST(ProbeSession, ProbeCoreDiesWithItsClient) {
  ZV_NEED_CORE();
  // The holder begins a session, reports its core's pid and waits; it is then killed without any
  // chance to clean up.
  zv::Child holder;
  const auto lines = run_holder({}, &holder);
  const pid_t core = core_pid(lines);
  ASSERT_GT(core, 0) << (lines.empty() ? "the holder reported nothing" : lines[0]);
  // Read before the kill, because the name of the left directory contains the client's pid and not
  // the core's.
  const pid_t holder_pid = holder.pid();
  EXPECT_TRUE(pid_alive(core));
  // SIGKILL cannot be caught, so none of the holder's own cleanup can run.
  holder.signal(SIGKILL);
  // Reaps the holder. Until then its pid would still exist as a zombie, and the sweep below could
  // take the client for a running one.
  holder.wait();
  bool gone = false;
  // The core is the holder's child and not this test's, so it cannot be waited for, only polled,
  // for up to 200 * 25 ms = 5 seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !pid_alive(core);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone) << "probe core " << core << " outlived its client";
  // Its configuration (with node credentials) stays until the next client start sweeps it.
  bool left = false;
  // The closing dash keeps pid 123 from also matching a directory of pid 1234.
  const std::string prefix = std::string(probe::kDirectoryPrefix) + std::to_string(holder_pid) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    left = left || e.path().filename().string().starts_with(prefix);
  // Shows that there is something to sweep; without it the last check could pass for nothing.
  EXPECT_TRUE(left);
  probe::sweep_stale();
  // The scan only ever turns this to true, so it has to be reset before the second pass.
  left = false;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    left = left || e.path().filename().string().starts_with(prefix);
  EXPECT_FALSE(left);
}

}  // namespace
