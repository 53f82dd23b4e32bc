// Sidecar runs: the launcher's limits with small stand-in programs (failure, empty and oversize output,
// hangs), the conversion and validation built on it, and the real sidecars when this build has them.
#include "src/subscriptions/conversion.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "fake_tools.hpp"

namespace {

using namespace std::chrono_literals;
using subs_test::write_script;

// True once no process with this id exists any more (dead and reaped); waits up to 3 s for a
// grandchild that init still has to reap.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only probes the id. A process that is dead but not yet waited
  // for still answers 0, so ESRCH shows that it was reaped as well; another errno counts as still
  // present.
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Polls up to 3 s for the file a script writes its process id to, then parses it. stol stops at
// the newline echo adds and throws when there is no number, so a bad file fails the test instead
// of yielding id 0, which kill would take for the caller's own group.
pid_t pid_in(const std::filesystem::path& file) {
  for (int i = 0; i < 300 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return static_cast<pid_t>(std::stol(test_support::slurp(file)));
}

// Gives each test a fresh directory for its scripts and records, and below it a separate one for
// the temporary files of the code under test, so leftovers can't be confused with files the test
// made itself.
class SidecarRun : public ::testing::Test {
 protected:
  // Runs after each test body while the members are still alive, so the directory can still be
  // listed. Time-outs, refusals and oversize output are thereby held to the same cleanup rule as
  // successful runs.
  void TearDown() override { EXPECT_TRUE(subs_test::sidecar_temp_files(tmpdir).empty()) << "temporary file left"; }

  // The file name is fixed, so a path from an earlier call leads to the newest body. Tests that
  // care about the program's name call write_script themselves.
  std::filesystem::path script(const std::string& body) { return write_script(tmp.path(), "tool", body); }
  // Runs the body as a program without arguments. The default cap of 1000 bytes is what the
  // boundary cases below are built around, so changing it changes their outcome.
  zv::Result<std::string> run(const std::string& body, std::chrono::milliseconds limit = 2000ms,
                              std::size_t cap = 1000) {
    return conversion::output({script(body).string()}, limit, cap);
  }

  // Declaration order matters: the later members build their paths from tmp, and since destruction
  // runs in reverse, tmp is removed last, after scoped has ended.
  zv::TempDir tmp{"subs-run"};
  std::filesystem::path tmpdir = tmp.path() / "tmp";
  subs_test::ScopedTmpdir scoped{tmpdir};
  std::filesystem::path pid_file = tmp.path() / "pid";
};

// Pins how each way a program can end maps to a result. Output counts only when the program exits
// with 0 and stays within the cap.
TEST_F(SidecarRun, LauncherOutcomes) {
  struct Case {
    std::string body;
    std::string expected;  // "ok:<output>" or the error
  };
  // With the cap at 1000, exactly 1000 bytes pass and 1001 fail. A non-zero exit discards even
  // well-formed output, and death by signal gives the same error. The read case prints only "done"
  // because standard input is at its end at once.
  const Case cases[] = {
      {"printf 'hello'\n", "ok:hello"},
      {"exit 0\n", "ok:"},
      {"head -c 1000 /dev/zero | tr '\\0' a\n", "ok:" + std::string(1000, 'a')},
      {"head -c 1001 /dev/zero | tr '\\0' a\n", "native.converterOutputTooLarge"},
      {"printf '[]'; exit 1\n", "native.subscriptionConvertFailed"},
      {"kill -9 $$\n", "native.subscriptionConvertFailed"},
      {"echo err >&2; printf out\n", "ok:out"},  // standard error is not output
      {"read line && printf 'stdin was open'; printf done\n", "ok:done"},
  };
  for (const auto& c : cases) {
    auto got = run(c.body);
    // Success and failure are folded into one string, so a single comparison also catches a case
    // that ended the wrong way round.
    EXPECT_EQ(got ? "ok:" + *got : got.error(), c.expected) << c.body;
  }
  // A program that can't be started has its own error, apart from one that ran and failed. It is
  // JSON text with a key and the system's message, here error 2 for a missing file.
  auto missing = conversion::output({(tmp.path() / "no-such-program").string()}, 1000ms, 10);
  EXPECT_EQ(missing.error(),
            R"j({"key":"native.converterRunFailed","values":{"error":"No such file or directory (os error 2)"}})j");
}

TEST_F(SidecarRun, OutputLargerThanThePipeIsDrainedWhileRunning) {
  // 3 MiB is far more than a pipe holds: without the reader the child would block and time out.
  auto got = run("head -c 3145728 /dev/zero\n", 10000ms, 4u << 20);
  ASSERT_TRUE(got) << got.error();
  // The exact size shows that no bytes are lost between reads. The cap of 4 MiB lies above the 3
  // MiB written, so it plays no part here.
  EXPECT_EQ(got->size(), 3145728u);
}

// Checks that run returns an error and that the process itself is gone afterwards, whichever limit
// was hit.
TEST_F(SidecarRun, HangsAreKilledAndReaped) {
  // The shell writes its own id and then execs sleep, which keeps that id, so the file names the
  // process that hangs. The second body shows that the end of output isn't taken for the end of
  // the program: the time limit still applies.
  const std::string bodies[] = {
      "echo $$ > " + pid_file.string() + "; exec sleep 60\n",
      // closes its output at once and keeps running
      "exec >/dev/null; echo $$ > " + pid_file.string() + "; exec sleep 60\n",
      // writes past the cap and then hangs
      "echo $$ > " + pid_file.string() + "; head -c 5000 /dev/zero; exec sleep 60\n",
  };
  for (const auto& body : bodies) {
    // Without this, pid_in would find the previous script's file at once and report on a process
    // that is already gone.
    std::filesystem::remove(pid_file);
    auto got = run(body, 300ms);
    ASSERT_FALSE(got);
    // The third body writes 5000 bytes against a cap of 1000 and then also outlives the 300 ms, so
    // either error is a correct answer for the loop.
    EXPECT_TRUE(got.error() == "native.converterTimeout" || got.error() == "native.converterOutputTooLarge")
        << got.error();
    EXPECT_TRUE(gone(pid_in(pid_file))) << "child left behind: " << body;
  }
  // A helper the child started holds the pipe open; it dies with the child's process group.
  std::filesystem::remove(pid_file);
  // Here $! is the id of the background sleep, a process the launcher didn't start itself. The
  // wait keeps the shell alive until the limit, so killing only the shell would leave the sleep
  // running.
  auto got = run("sleep 60 & echo $! > " + pid_file.string() + "; wait\n", 300ms);
  EXPECT_EQ(got.error(), "native.converterTimeout");
  EXPECT_TRUE(gone(pid_in(pid_file))) << "grandchild left behind";
}

// The fake converter writes down how it was called, so the test can check the command line, the
// input file's mode and content, and the file's removal.
TEST_F(SidecarRun, ConverterRunsWithItsArgumentsAndAPrivateTemporaryFile) {
  const auto record = tmp.path() / "record";
  // The first line of the record holds arguments two to four, the mode and the content; the second
  // holds the file's path. The printed array is spread over lines with its keys out of order, to
  // show what the conversion normalises.
  auto converter = write_script(tmp.path(), "corvelay-sub",
                                "echo \"$2 $3 $4 $(stat -c %a \"$1\") $(cat \"$1\")\" > " + record.string() +
                                    "\necho \"$1\" >> " + record.string() +
                                    "\nprintf '[\\n  {\"type\": \"shadowsocks\", \"tag\": \"n1\", \"b\": 1, \"a\": 2}\\n]\\n'\n");
  auto got = conversion::convert_with(converter, "ss://example");
  ASSERT_TRUE(got) << got.error();
  // The node array is wrapped in an object under "outbounds" and written compactly with sorted
  // keys: type, tag, b, a comes back as a, b, tag, type.
  EXPECT_EQ(*got, R"({"outbounds":[{"a":2,"b":1,"tag":"n1","type":"shadowsocks"}]})");
  auto lines = subs_test::lines_of(record);
  ASSERT_EQ(lines.size(), 2u);
  // The subscription text reaches the converter through a file and not on the command line. Mode
  // 600 keeps that file to its owner, since such text can hold passwords.
  EXPECT_EQ(lines[0], "--only-nodes --out - 600 ss://example");
  EXPECT_EQ(std::filesystem::path(lines[1]).parent_path(), tmpdir);
  EXPECT_FALSE(std::filesystem::exists(lines[1]));
}

TEST_F(SidecarRun, ConverterOutputChecks) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // An empty array is valid output with no nodes in it and has its own error, while an object or
  // no output at all is invalid. In the last case the exit status wins over a usable node list.
  const Case cases[] = {
      {"printf '[]'\n", "native.subscriptionNoNodes"},
      {"printf '{}'\n", "native.converterOutputInvalid"},
      {"exit 0\n", "native.converterOutputInvalid"},
      {"printf '[{\"type\":\"direct\",\"tag\":\"d\"}]'; echo 'error: no supported nodes found' >&2; exit 1\n",
       "native.subscriptionConvertFailed"},
  };
  for (const auto& c : cases) EXPECT_EQ(conversion::convert_with(script(c.body), "x").error(), c.expected) << c.body;

  // Exactly 4 MiB of output is accepted, one byte more is not.
  const std::size_t cap = conversion::kConverterOutputCap;
  const auto exact = tmp.path() / "exact.json";
  // Brackets and quotes take 4 bytes, so cap - 4 letters make a file of exactly the cap and cap -
  // 3 letters make it one byte larger.
  test_support::spit(exact, "[\"" + std::string(cap - 4, 'a') + "\"]");
  const auto over = tmp.path() / "over.json";
  test_support::spit(over, "[\"" + std::string(cap - 3, 'a') + "\"]");
  auto ok = conversion::convert_with(script("exec cat " + exact.string() + "\n"), "x");
  ASSERT_TRUE(ok) << ok.error();
  // The wrapper adds 18 bytes, so the result is 14 bytes longer than the cap: the limit applies to
  // what the converter prints, not to what convert_with returns.
  EXPECT_EQ(ok->size(), cap - 4 + std::string(R"({"outbounds":[""]})").size());
  EXPECT_EQ(conversion::convert_with(script("exec cat " + over.string() + "\n"), "x").error(),
            "native.converterOutputTooLarge");
}

// Each start of the fake converter appends a line to the runs file, which makes a start visible
// even when the call returns an error.
TEST_F(SidecarRun, SubscriptionTextOverTwoMebibytesNeverStartsTheConverter) {
  const auto runs = tmp.path() / "runs";
  auto converter = write_script(tmp.path(), "corvelay-sub",
                                "echo run >> " + runs.string() + "\nprintf '[{\"type\":\"direct\",\"tag\":\"d\"}]'\n");
  // 2097152 bytes is exactly 2 MiB and passes. The next two calls are one byte over, and the
  // single line counted at the end belongs to this call.
  EXPECT_TRUE(conversion::convert_with(converter, std::string(2097152, 'a')));
  EXPECT_EQ(conversion::convert_with(converter, std::string(2097153, 'a')).error(), "error.subscriptionTooLarge");
  EXPECT_EQ(conversion::convert_subscription(std::string(2097153, 'a')).error(), "error.subscriptionTooLarge");
  EXPECT_EQ(subs_test::lines_of(runs).size(), 1u);
}

TEST_F(SidecarRun, ConverterTimeLimitIsFifteenSeconds) {
  // convert_with takes no limit from its caller, so this test waits out the real one. The 60 s
  // sleep is long enough that the program can't end by itself first.
  auto got = conversion::convert_with(script("echo $$ > " + pid_file.string() + "; exec sleep 60\n"), "x");
  EXPECT_EQ(got.error(), "native.converterTimeout");
  EXPECT_TRUE(gone(pid_in(pid_file)));
}

TEST_F(SidecarRun, ValidationSanitisesAndNamesTheCoresReason) {
  const auto seen = tmp.path() / "seen.json";
  const auto args = tmp.path() / "args";
  // The fake core saves its arguments and the configuration it was given, then picks its behaviour
  // by words in that configuration; the first matching pattern wins and no match exits with 0. For
  // reject-me it writes to standard output too and starts standard error with a blank line,
  // neither of which may end up in the reason.
  auto core = write_script(tmp.path(), "vesmark-core",
                           "echo \"$1 $2 $(stat -c %a \"$3\")\" > " + args.string() + "\ncat \"$3\" > " +
                               seen.string() +
                               "\ncase \"$(cat \"$3\")\" in *reject-me*) echo 'FATAL: bad' ; printf '\\ncreate service: initialize "
                               "outbound[1]: bad\\nmore\\n' >&2; exit 1;; *say-nothing*) exit 1;; *rules*) echo 'route: x' >&2; exit 1;; esac\n");
  const std::string config = R"({"inbounds":[{"type":"mixed","tag":"m"}],"experimental":{"clash_api":{}},
    "services":[{"type":"x"}],"log":{"level":"debug","output":"/tmp/x.log"},"outbounds":[{"type":"direct","tag":"direct"}]})";
  ASSERT_TRUE(subscription_validation::validate(core, config));
  // The core sees an emptied inbound list, no experimental or services part, and logging disabled
  // in place of the profile's own log settings, so a check neither opens the profile's listeners
  // nor writes its log file.
  EXPECT_EQ(test_support::slurp(seen), R"({"inbounds":[],"log":{"disabled":true},"outbounds":[{"tag":"direct","type":"direct"}]})");
  EXPECT_EQ(test_support::slurp(args), "check -c 600\n");

  // The first line the core wrote, with the outbound it names by its tag; only standard error counts.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"direct","tag":"reject-me"}]})",
       R"({"key":"native.nodeRefused","values":{"node":"reject-me","reason":"create service: initialize outbound[1]: bad"}})"},
      {R"({"outbounds":[{"type":"direct","tag":"reject-me"}]})",
       R"({"key":"native.configRefused","values":{"reason":"create service: initialize outbound[1]: bad"}})"},
      {R"({"route":{"rules":[]}})", R"({"key":"native.configRefused","values":{"reason":"route: x"}})"},
      {R"({"outbounds":[{"type":"direct","tag":"say-nothing"}]})", "native.configInvalid"},
      {"{not json", "native.configInvalid"},
      {"[1,2]", "native.configNotObject"},
      {R"({"route":{"rules":[{"script":"x"}]}})",
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"script"}})"},
  };
  for (const auto& [text, expected] : refusals) EXPECT_EQ(subscription_validation::validate(core, text).error(), expected);
  // A hang, excess output and a silent failure all end in the same general error, since none of
  // them leaves a reason on standard error. The text {} is a valid object, so it gets as far as
  // the core.
  for (const char* body : {"exec sleep 60\n", "head -c 70000 /dev/zero\n", "exit 2\n"})
    EXPECT_EQ(subscription_validation::validate(script(body), "{}").error(), "native.configInvalid") << body;
}

TEST_F(SidecarRun, ValidationAcceptsProfilesUpToEightMebibytes) {
  auto core = script("exit 0\n");
  // Pads an unused key so that the text has exactly total bytes, the 2 being the closing quote and
  // brace. total must be at least head.size() + 2, or the unsigned subtraction wraps.
  auto sized = [](std::size_t total) {
    const std::string head = R"({"outbounds":[{"type":"direct","tag":"direct"}],"x":")";
    return head + std::string(total - head.size() - 2, 'a') + "\"}";
  };
  // 3 MiB would be too much for subscription text, which ends at 2 MiB; profiles have a higher
  // limit but share the error key.
  EXPECT_TRUE(subscription_validation::validate(core, sized(3u << 20)));
  EXPECT_TRUE(subscription_validation::validate(core, sized(8u << 20)));
  EXPECT_EQ(subscription_validation::validate(core, sized((8u << 20) + 1)).error(), "error.subscriptionTooLarge");
}

TEST_F(SidecarRun, RealConverter) {
#ifndef ZV_TEST_CONVERTER
  GTEST_SKIP() << "corvelay-sub is not built in this tree";
#else
  // The second link is of a kind the converter doesn't support. It is skipped and the first still
  // yields a node; only input without a usable link fails.
  auto got = conversion::convert_with(ZV_TEST_CONVERTER,
                                      "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#node-a\n"
                                      "ssr://bm90LXN1cHBvcnRlZA\n");
  ASSERT_TRUE(got) << got.error();
  auto doc = zv::json::parse(*got);
  ASSERT_EQ(doc["outbounds"].size(), 1u) << *got;
  EXPECT_EQ(doc["outbounds"][0]["type"], "shadowsocks");
  EXPECT_EQ(conversion::convert_with(ZV_TEST_CONVERTER, "nothing useful").error(), "native.subscriptionConvertFailed");
#endif
}

// A subscription mixing the TLS-disguised protocols (shadowsocks over shadowtls, vless with REALITY,
// anytls) with plain shadowsocks and vmess: what the converter makes of it passes the core's check.
TEST_F(SidecarRun, RealConverterAndCoreTakeTlsDisguisedNodes) {
#if !defined(ZV_TEST_CONVERTER) || !defined(ZV_TEST_CORE)
  GTEST_SKIP() << "corvelay-sub or vesmark-core is not built in this tree";
#else
  const std::string clash = R"(proxies:
  - {name: stls, type: ss, server: 127.0.0.1, port: 443, cipher: aes-128-gcm, password: pw, plugin: shadow-tls,
     client-fingerprint: chrome, plugin-opts: {host: proxy.test, password: stls-pw, version: 3}}
  - {name: stls2, type: ss, server: 127.0.0.1, port: 443, cipher: aes-128-gcm, password: pw, plugin: shadow-tls,
     plugin-opts: {host: proxy.test, password: stls-pw, version: 2}}
  - {name: vm, type: vmess, server: 127.0.0.1, port: 10086, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0,
     cipher: auto}
  - {name: real, type: vless, server: 127.0.0.1, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, tls: true,
     servername: proxy.test, client-fingerprint: chrome,
     reality-opts: {public-key: jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0, short-id: 0123abcd}}
  - {name: any, type: anytls, server: 127.0.0.1, port: 443, password: apw, sni: proxy.test, idle-session-timeout: 30,
     min-idle-session: 1}
  - {name: plain, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-256-gcm, password: pass}
)";
  auto got = conversion::convert_with(ZV_TEST_CONVERTER, clash);
  ASSERT_TRUE(got) << got.error();
  auto doc = zv::json::parse(*got);
  std::vector<std::string> types;
  for (const auto& o : doc["outbounds"]) types.push_back(o["type"]);
  // Six proxies become eight outbounds, because each shadow-tls entry turns into a shadowsocks
  // outbound followed by its shadowtls one.
  EXPECT_EQ(types, (std::vector<std::string>{"shadowsocks", "shadowtls", "shadowsocks", "shadowtls", "vmess", "vless",
                                             "anytls", "shadowsocks"}))
      << *got;
  EXPECT_TRUE(subscription_validation::validate(ZV_TEST_CORE, *got)) << *got;
#endif
}

TEST_F(SidecarRun, RealCoreCheck) {
#ifndef ZV_TEST_CORE
  GTEST_SKIP() << "vesmark-core is not built in this tree";
#else
  EXPECT_TRUE(subscription_validation::validate(
      ZV_TEST_CORE, R"({"inbounds":[{"type":"mixed","listen_port":1}],"outbounds":[{"type":"direct","tag":"direct"}]})"));
  // The real core writes outbounds[0] where the fake one wrote outbound[1], and both forms must
  // lead to the tag. The quotes in its message come back escaped, as the error is JSON text.
  EXPECT_EQ(subscription_validation::validate(ZV_TEST_CORE, R"({"outbounds":[{"type":"no-such-type","tag":"x"}]})").error(),
            R"({"key":"native.nodeRefused","values":{"node":"x","reason":"decode config: outbounds[0].type: unknown outbound )"
            R"(type \"no-such-type\""}})");
#endif
}

}  // namespace
