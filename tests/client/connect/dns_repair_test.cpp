// DNS repair through a fake pkexec that records its arguments and answers as told: the tool chosen,
// the error texts from the prompt's output or exit status, the output limit, one repair at a time and
// the time limit.
#include <gtest/gtest.h>

#include <future>

#include "lifecycle_support.hpp"
#include "src/lifecycle/dns_repair.hpp"

namespace {

using namespace lifecycle_test;

// Each test fills platform_ with its own tools and fake prompt inside dir_, so the system's real
// pkexec and resolver tools are not run.
class DnsRepair : public ::testing::Test {
 protected:
  // A fake prompt: records "$@" and then runs `body`.
  void prompt(const std::string& body) {
    // The redirection creates the args file before `body` starts, so the file's existence shows
    // that the prompt is running. Each run overwrites it, and echo ends it with the newline the
    // tests expect.
    platform_.pkexec = script(dir_.path() / "pkexec", "echo \"$@\" > '" + (dir_.path() / "args").string() + "'\n" + body);
  }
  // Only has to be present: the fake prompt records the tool's path without executing it.
  fs::path tool(const std::string& name) {
    return script(dir_.path() / name, "exit 0");
  }
  std::string args() { return slurp(dir_.path() / "args"); }

  zv::TempDir dir_{"zv-dns"};
  dns_repair::Platform platform_;
};

TEST_F(DnsRepair, FirstPresentToolIsRunThroughThePrompt) {
  prompt("exit 0");
  const auto resolvectl = dir_.path() / "resolvectl";
  const auto resolve = dir_.path() / "systemd-resolve";
  const auto nscd = dir_.path() / "nscd";
  const auto sbin_nscd = dir_.path() / "sbin-nscd";
  // None of the four paths exists yet, so the first call finds nothing to run.
  platform_.tools = {{resolvectl, {"flush-caches"}}, {resolve, {"--flush-caches"}}, {nscd, {"-i", "hosts"}},
                     {sbin_nscd, {"-i", "hosts"}}};
  auto none = dns_repair::flush_dns_cache(platform_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "native.dnsRepairUnsupported");

  // The first entry is now a directory and the next two are missing, so the choice falls through
  // to the fourth.
  fs::create_directory(resolvectl);  // a directory is no tool
  tool("sbin-nscd");
  ASSERT_TRUE(dns_repair::flush_dns_cache(platform_));
  EXPECT_EQ(args(), sbin_nscd.string() + " -i hosts\n");

  tool("nscd");
  // The directory has to go before a script can be written at the same path. With resolvectl, nscd
  // and sbin-nscd all present, the earliest in the list wins.
  fs::remove(resolvectl);
  tool("resolvectl");
  ASSERT_TRUE(dns_repair::flush_dns_cache(platform_));
  EXPECT_EQ(args(), resolvectl.string() + " flush-caches\n");
  auto command = dns_repair::platform_command(platform_);
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, (std::vector<std::string>{platform_.pkexec.string(), resolvectl.string(), "flush-caches"}));
  // The system's own list starts with resolvectl under /usr/bin.
  EXPECT_EQ(dns_repair::Platform{}.tools.front().program, "/usr/bin/resolvectl");
  EXPECT_EQ(dns_repair::Platform{}.pkexec, "/usr/bin/pkexec");
}

// Output, when there is any, is reported in place of the exit status; the status or signal appears
// only for a silent failure.
TEST_F(DnsRepair, FailuresCarryTheOutputOrTheExitStatus) {
  tool("resolvectl");
  platform_.tools = {{dir_.path() / "resolvectl", {"flush-caches"}}};
  struct Case {
    std::string body;
    std::string error;
  };
  // Longer than the limit on reported output: of these 5000 characters the error keeps the first
  // 4096.
  const std::string long_line(5000, 'x');
  // The second case shows standard output placed before standard error and the outer spaces
  // trimmed, while the line break between them stays as a JSON escape. The signal case needs the
  // raw string delimiter j, because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  for (const auto& c : std::vector<Case>{
           {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
            R"({"key":"native.dnsRepairFailed","values":{"error":"Error executing command as another user: Request dismissed"}})"},
           {"echo '  out first'; echo 'then err  ' >&2; exit 1",
            R"({"key":"native.dnsRepairFailed","values":{"error":"out first\nthen err"}})"},
           {"exit 3", R"({"key":"native.dnsRepairFailed","values":{"error":"exit status: 3"}})"},
           {"kill -9 $$", R"j({"key":"native.dnsRepairFailed","values":{"error":"signal: 9 (SIGKILL)"}})j"},
           {"printf '%s' '" + long_line + "'; exit 1",
            R"({"key":"native.dnsRepairFailed","values":{"error":")" + std::string(4096, 'x') + "\"}}"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 60));
    prompt(c.body);
    auto result = dns_repair::flush_dns_cache(platform_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // A prompt that cannot be started is reported under the same key. Only the beginning of the text
  // is compared, leaving the rest of the system's message open.
  platform_.pkexec = dir_.path() / "no-such-pkexec";
  auto missing = dns_repair::flush_dns_cache(platform_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind(R"({"key":"native.dnsRepairFailed","values":{"error":"No such file)", 0), 0u)
      << missing.error();
}

TEST_F(DnsRepair, OneRepairAtATimeAndAPromptLeftOpenIsKilled) {
  tool("resolvectl");
  platform_.tools = {{dir_.path() / "resolvectl", {"flush-caches"}}};
  // exec puts sleep in the shell's place, so killing the prompt ends the sleep itself and leaves
  // no child behind.
  prompt("exec sleep 30");
  auto first = std::async(std::launch::async, [&] {
    return dns_repair::flush_dns_cache(platform_, std::chrono::milliseconds(1500));
  });
  // Without this wait the second call could get in first and the wrong one would be refused.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path() / "args"); }));
  // Has to be made while the first repair is still within its 1.5 s; it is refused as busy and
  // does not queue.
  auto second = dns_repair::flush_dns_cache(platform_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "native.connectionBusy");
  auto timed_out = first.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "native.dnsRepairTimeout");
  // The lock is free again.
  prompt("exit 0");
  EXPECT_TRUE(dns_repair::flush_dns_cache(platform_));
}

}  // namespace
