// The daemon's own helpers: private atomic writes, digests, system commands, the fixed files it installs
// (compared byte for byte), the kill-switch ruleset and its record, the resolver record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "tun-service/src/main.hpp"
#include "tun-service/src/platform.hpp"
#include "tun-service/src/system_dns.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the raw bytes to the end. A file that cannot be opened gives an empty string, so comparing
// the result with expected text also fails when the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates what was there. The temporary stream closes at the end of the statement, so the bytes
// are in the file before the next statement reads or runs it. A failed open goes unreported.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. When
// stat fails the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted to let a test compare the whole
// list exactly.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DaemonFiles, SecureWriteReplacesWholeWithTheRequestedMode) {
  zv::TempDir dir("zv-secure");
  // With no umask, the modes checked below can only come from secure_write itself; an inherited
  // 0077 would turn a carelessly created 0666 into 0600 and hide it. The mask belongs to the whole
  // process, hence the restore afterwards.
  const mode_t old_mask = ::umask(0);
  const auto target = dir.path() / "credentials.json";
  // Writing over this in place without truncating would leave "new content that is longer", which
  // the comparison below would catch.
  spit(target, "old content that is longer");
  ASSERT_TRUE(platform::secure_write(target, "new", 0600));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(platform::secure_write(dir.path() / "vesmark-core", "x", 0700));
  EXPECT_EQ(mode_of(dir.path() / "vesmark-core"), 0700u);
  ::umask(old_mask);
  // Nothing but the targets is left behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"credentials.json", "vesmark-core"}));

  // A missing parent directory is not created; the caller gets the system's own error text.
  auto missing = platform::secure_write(dir.path() / "no-such-dir" / "file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(DaemonFiles, SecureWriteGoesThroughATemporaryBesideTheTarget) {
  zv::TempDir dir("zv-secure-tmp");
  // The rename fails when the target is a non-empty directory: the temporary stays, named after the
  // target with its extension replaced.
  fs::create_directories(dir.path() / "guard.nft" / "inner");
  auto r = platform::secure_write(dir.path() / "guard.nft", "rules", 0600);
  ASSERT_FALSE(r);
  bool found = false;
  for (const auto& name : names_in(dir.path())) {
    // This is the blocking directory itself; what remains must be the temporary.
    if (name == "guard.nft") continue;
    EXPECT_EQ(name.rfind("guard.", 0), 0u) << name;
    // 6 characters of "guard.", 32 in the middle and 4 of ".tmp" make 42.
    EXPECT_EQ(name.size(), std::string("guard.").size() + 32 + 4) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    found = true;
  }
  // Without this the loop would also pass if no temporary had been left at all.
  EXPECT_TRUE(found);
}

TEST(DaemonFiles, DigestOfFiles) {
  zv::TempDir dir("zv-digest");
  spit(dir.path() / "empty", "");
  spit(dir.path() / "abc", "abc");
  // The expected values are the well-known SHA-256 results for empty input and for "abc", in
  // lower-case hex. An empty file therefore has a digest, while an unreadable path gives nullopt.
  EXPECT_EQ(platform::file_digest(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::file_digest(dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::file_digest(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(platform::file_digest(dir.path()), std::nullopt);  // a directory cannot be read
}

TEST(DaemonCommands, RunReportsTrimmedStandardError) {
  struct Case {
    std::vector<std::string> argv;
    // No value means the command must succeed.
    std::optional<std::string> error;
  };
  // Standard output never reaches the message. Standard error is trimmed at both ends, so silence
  // leaves just the prefix with its trailing space, and the invalid byte \377 becomes U+FFFD (EF
  // BF BD). Death by a signal counts as failure like a non-zero exit. A program that cannot be
  // started reports the system error without the prefix.
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "echo out; exit 0"}, std::nullopt},
      {{"/bin/sh", "-c", "exit 1"}, "System service operation failed: "},
      {{"/bin/sh", "-c", "echo ignored; printf '  Unit not found.\\n\\n' >&2; exit 5"},
       "System service operation failed: Unit not found."},
      {{"/bin/sh", "-c", "printf 'bad \\377 byte' >&2; kill -9 $$"},
       "System service operation failed: bad \xEF\xBF\xBD byte"},
      {{"/nonexistent/tool"}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = platform::run(c.argv);
    if (!c.error) {
      EXPECT_TRUE(r) << c.argv.back() << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.argv.back();
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(DaemonCommands, ToolLookupAndItsMessage) {
  zv::TempDir dir("zv-tool");
  const auto a = (dir.path() / "sbin-rc").string();
  const auto b = (dir.path() / "usr-sbin-rc").string();
  auto none = platform::tool(a, b);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Required tool not found (looked for [\"" + a + "\", \"" + b + "\"])");
  spit(b, "");  // existence is all that counts, not whether it can run
  EXPECT_EQ(*platform::tool(a, b), b);
  spit(a, "");
  // Both exist now, and the first argument wins; b was returned before only because a was absent.
  EXPECT_EQ(*platform::tool(a, b), a);
}

TEST(DaemonCommands, CoreCommandClearsTheEnvironment) {
  zv::TempDir dir("zv-corecmd");
  auto c = platform::core_command(dir.path());
  EXPECT_EQ(c.argv, std::vector<std::string>{(dir.path() / "vesmark-core").string()});
  EXPECT_EQ(c.options.cwd, dir.path());
  ASSERT_TRUE(c.options.env);
  // The whole map is compared, so one more variable passed to the core fails here.
  EXPECT_EQ(*c.options.env, (std::map<std::string, std::string>{{"GODEBUG", "netdns=go"}}));
  // Changing group needs root, so an ordinary user gets a command without a group rather than one
  // that could not start.
  if (::geteuid() == 0) {
    EXPECT_EQ(c.options.gid, platform::kCoreGroup);
  } else {
    EXPECT_EQ(c.options.gid, std::nullopt);
  }
  // What the child actually sees.
  spit(dir.path() / "vesmark-core", "#!/bin/sh\nenv > \"$PWD/env.txt\"\nid -g >> \"$PWD/env.txt\"\n");
  ::chmod((dir.path() / "vesmark-core").c_str(), 0755);
  auto child = zv::spawn(c.argv, c.options);
  ASSERT_TRUE(child) << child.error();
  // The script must have ended before env.txt is read, otherwise the group line could still be
  // missing.
  EXPECT_TRUE(child->wait().success());
  const auto seen = slurp(dir.path() / "env.txt");
  EXPECT_NE(seen.find("GODEBUG=netdns=go\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("HOME="), std::string::npos) << seen;
  if (::geteuid() == 0) {
    // The script appends its group after the environment, so it is the last line. The number is
    // the one the kill-switch rules accept by meta skgid; if the two differed, the core's own
    // traffic would be dropped.
    EXPECT_TRUE(seen.ends_with("47653\n")) << seen;
  }
}

TEST(DaemonCommands, TerminateEscalatesOnlyWhenNeeded) {
  // A child that ignores SIGTERM is killed; one that already ended gets no signal at all.
  auto stubborn = zv::spawn({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"});
  ASSERT_TRUE(stubborn);
  std::this_thread::sleep_for(200ms);  // let the shell install its trap
  platform::terminate(*stubborn);
  // try_wait does not block, so a status here shows that terminate returned only after the child
  // had ended.
  auto status = stubborn->try_wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  auto polite = zv::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(polite);
  platform::terminate(*polite);
  status = polite->try_wait();
  ASSERT_TRUE(status);
  // sleep leaves SIGTERM at its default action, so this signal in the status proves that no
  // SIGKILL was needed.
  EXPECT_EQ(status->signal, SIGTERM);

  auto done = zv::spawn({"/bin/true"});
  ASSERT_TRUE(done);
  // Once waited for, the process id may be reused, and a late signal could hit an unrelated
  // process.
  done->wait();
  platform::terminate(*done);  // nothing left to signal; must simply return
}

// The installed unit and script are fixed texts; a byte out of place changes how the init system runs
// a root service.
TEST(DaemonInstallTexts, UnitAndScriptAreExact) {
  // The install tests compare the written files with these same constants and would follow any
  // change to them; the literals here are what pin the bytes.
  EXPECT_EQ(platform::kUnitText.size(), 292u);
  EXPECT_EQ(std::count(platform::kUnitText.begin(), platform::kUnitText.end(), '\n'), 14);
  EXPECT_EQ(platform::kUnitText,
            "[Unit]\nDescription=Vesmark TUN service\nAfter=network.target\n[Service]\n"
            "ExecStart=/opt/vesmark-tun/vesmark-tun-service --serve\nWorkingDirectory=/opt/vesmark-tun\n"
            "Restart=on-failure\nRestartSec=3\nKillMode=mixed\nTimeoutStopSec=8\nUMask=0077\n"
            "NoNewPrivileges=true\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(platform::kScriptText.size(), 210u);
  EXPECT_EQ(platform::kScriptText,
            "#!/sbin/openrc-run\nname=\"vesmark-tun\"\ndescription=\"Vesmark TUN service\"\n"
            "supervisor=supervise-daemon\ncommand=\"/opt/vesmark-tun/vesmark-tun-service\"\n"
            "command_args=\"--serve\"\nrespawn_delay=3\n\ndepend() {\n\tneed net\n}\n");
}

// Naming the table first creates it if absent, so the delete cannot fail on a first run, and the
// definition then starts from nothing. nft applies a file as one transaction, so replacing the
// rules leaves no moment without them. The policy is drop: output passes only through an accept
// line, here including DHCP and IPv6 neighbour discovery.
const char* const kGuardHead =
    "table inet vesmark_tun_guard\n"
    "delete table inet vesmark_tun_guard\n"
    "table inet vesmark_tun_guard {\n"
    "\tchain output {\n"
    "\t\ttype filter hook output priority 0; policy drop;\n"
    "\t\toifname \"lo\" accept\n"
    "\t\toifname \"zorvantel0\" ip saddr 172.19.0.1 accept\n"
    "\t\toifname \"zorvantel0\" ip6 saddr fdfe:dcba:9876::1 accept\n"
    "\t\tmeta skgid 47653 accept\n"
    "\t\tudp sport 68 udp dport 67 accept\n"
    "\t\tudp sport 546 udp dport 547 accept\n"
    "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept\n";
// Closes the chain and the table. Bypass rules go before it, so they sit inside the chain after
// the fixed accepts.
const char* const kGuardTail = "\t}\n}\n";

TEST(KillSwitchRules, RulesetIsExactForEachBypassShape) {
  struct Case {
    std::vector<std::string> bypass;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"10.0.0.0/8", "fd00::/8", "192.168.1.0/24"},
       "\t\tip daddr { 10.0.0.0/8, 192.168.1.0/24 } accept\n\t\tip6 daddr { fd00::/8 } accept\n"},
      // Entries that are not networks are left out of the rules (they stay in the record).
      {{"10.0.0.1", "10.0.0.0/33", "example.com/8", "::1"}, ""},
      {{"::ffff:10.0.0.0/104"}, "\t\tip6 daddr { ::ffff:10.0.0.0/104 } accept\n"},
      {{"fd00::/8"}, "\t\tip6 daddr { fd00::/8 } accept\n"},
      // Duplicates and order are kept as written.
      {{"10.1.0.0/16", "10.1.0.0/16"}, "\t\tip daddr { 10.1.0.0/16, 10.1.0.0/16 } accept\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::nft_rules(c.bypass), std::string(kGuardHead) + c.extra + kGuardTail) << c.extra;
}

// nftables itself must accept every shape of the file: a ruleset it refuses would leave the machine
// unprotected exactly when protection was asked for.
TEST(KillSwitchRules, NftablesAcceptsTheRuleset) {
  if (::geteuid() != 0) GTEST_SKIP() << "nft -c needs root";
  auto nft = platform::nft();
  if (!nft) GTEST_SKIP() << nft.error();
  zv::TempDir dir("zv-nft");
  for (const auto& bypass : std::vector<std::vector<std::string>>{
           {}, {"10.0.0.0/8", "fd00::/8", "192.168.1.0/24"}, {"::ffff:10.0.0.0/104"}}) {
    spit(dir.path() / "guard.nft", platform::nft_rules(bypass));
    // In a network namespace of its own, so the check can never touch the host's tables.
    auto r = zv::run_command({"unshare", "-n", *nft, "-c", "-f", (dir.path() / "guard.nft").string()}, 60s);
    // This fails if the command could not be started; the next check fails if nft refused the
    // rules. With -c nft only checks them.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success()) << r->err;
  }
}

TEST(KillSwitchRecord, ReadsOnlyExactRecords) {
  // Surrounding white space and member order do not matter, and "x" is kept although it is no
  // network.
  auto good = daemon_main::Protection::from_text(" {\"switching\":true,\"bypass\":[\"10.0.0.0/8\",\"x\"]} \n");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->bypass, (std::vector<std::string>{"10.0.0.0/8", "x"}));
  EXPECT_TRUE(good->switching);
  // Writing uses a fixed order, bypass first, without spaces; the engine tests compare the file
  // with exactly this form.
  EXPECT_EQ((daemon_main::Protection{{"fd00::/8"}, false}.to_text()), "{\"bypass\":[\"fd00::/8\"],\"switching\":false}");
  // A missing, extra, repeated or wrongly typed member and trailing text are all refused. The
  // engine answers an unreadable record by blocking with an empty bypass list, so reading one
  // loosely could let traffic out.
  for (const char* bad : {
           "", "[]", "{\"bypass\":[]}", "{\"switching\":false}", "{\"bypass\":[],\"switching\":\"false\"}",
           "{\"bypass\":[1],\"switching\":false}", "{\"bypass\":[],\"switching\":false,\"extra\":1}",
           "{\"bypass\":[],\"switching\":false,\"switching\":true}", "{\"bypass\":[],\"switching\":false} x",
       })
    EXPECT_FALSE(daemon_main::Protection::from_text(bad)) << bad;
}

TEST(ResolverRecord, EachOperationAgainstEachFileState) {
  zv::TempDir dir("zv-dns");
  system_dns::Platform dns(dir.path());
  const auto file = dir.path() / "dns-backup.json";
  // No file: everything succeeds and nothing is created.
  EXPECT_TRUE(dns.apply());
  EXPECT_TRUE(dns.refresh());
  EXPECT_TRUE(dns.restore());
  EXPECT_FALSE(fs::exists(file));

  // An empty record is never deleted.
  spit(file, "{\"services\":{}}");
  EXPECT_TRUE(dns.restore());
  EXPECT_TRUE(dns.apply());
  EXPECT_TRUE(fs::exists(file));

  // One entry and an unknown member: refresh keeps it, restore deletes it.
  spit(file, "{\"services\":{\"eth0\":[\"1.1.1.1\"]},\"other\":[1,2]}");
  // Unlike the kill switch record, this one tolerates a member it does not know.
  EXPECT_TRUE(dns.refresh());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(dns.restore());
  EXPECT_FALSE(fs::exists(file));
  spit(file, "{\"services\":{\"eth0\":[]}}");
  // apply deletes a record with entries too, and eth0 counts as an entry even though its address
  // list is empty.
  EXPECT_TRUE(dns.apply());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(dns.refresh());

  // In turn: no services, services repeated, an address that is not a string, trailing text, an
  // array instead of an object, and no JSON.
  for (const char* corrupt : {"{}", "{\"services\":{},\"services\":{}}", "{\"services\":{\"a\":[1]}}",
                              "{\"services\":{}} trailing", "{\"services\":[]}", "not json"}) {
    spit(file, corrupt);
    EXPECT_EQ(dns.refresh().error(), "native.tunDnsRecordCorrupt") << corrupt;
    EXPECT_EQ(dns.restore().error(), "native.tunDnsRecordCorrupt") << corrupt;
    // apply succeeds where the other two report corruption, and the file stays in place after all
    // three.
    EXPECT_TRUE(dns.apply()) << corrupt;
    EXPECT_TRUE(fs::exists(file)) << corrupt;
  }
  fs::remove(file);
  fs::create_directory(file);
  // A directory in the file's place is a read error, reported with the system's text and kept
  // apart from a corrupt record.
  EXPECT_EQ(dns.refresh().error(), "Is a directory (os error 21)");
  EXPECT_EQ(dns.restore().error(), "Is a directory (os error 21)");
  EXPECT_TRUE(dns.apply());
}

}  // namespace
