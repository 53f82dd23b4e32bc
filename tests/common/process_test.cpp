#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "common/process.hpp"

using namespace zv;
using namespace std::chrono_literals;

TEST(RunCommand, CollectsOutputsAndStatus) {
  auto r = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
  auto r = run_command({"printf", "%s|", "a b", "$(id)", ";rm -rf /"}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf /|");
}

TEST(RunCommand, StdinIsClosedAndOnlyStandardDescriptorsAreInherited) {
  // cat on a closed (null) stdin ends at once; the child sees only fds 0-2.
  auto r = run_command({"sh", "-c", "cat; ls /proc/self/fd | wc -l"}, 5s);
  ASSERT_TRUE(r) << r.error();
  // 0, 1, 2 and the fd ls opens on the directory
  EXPECT_EQ(r->out, "4\n");
}

TEST(RunCommand, TimeoutKillsAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_command({"sleep", "30"}, 200ms);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST(Spawn, MissingProgramIsAnErrorAndDroppedChildIsReaped) {
  auto bad = spawn({"/nonexistent/program"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "No such file or directory (os error 2)");
  pid_t pid;
  {
    auto child = spawn({"sleep", "30"});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped, not a zombie
}

TEST(Spawn, EnvironmentIsReplacedWhenGiven) {
  SpawnOptions o;
  o.env = std::map<std::string, std::string>{{"ONLY", "this"}};
  auto r = run_command({"/usr/bin/env"}, 5s, 1 << 20, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "ONLY=this\n");
}

// Our own programs start with SIGPIPE ignored, whatever the parent's disposition; any other program gets
// the default, also when the parent ignores it, as a shell pipeline expects.
TEST(Spawn, SigpipeIsIgnoredOnlyForOurOwnPrograms) {
  auto ignored_in_child = [](bool ours) {
    SpawnOptions o;
    o.ours = ours;
    auto r = run_command({"grep", "^SigIgn:", "/proc/self/status"}, 5s, 1 << 20, o);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
    const unsigned long mask = r ? std::stoul(r->out.substr(r->out.find(':') + 1), nullptr, 16) : 0;
    return (mask >> (SIGPIPE - 1) & 1) != 0;
  };
  for (auto parent : {SIG_IGN, SIG_DFL}) {
    auto before = std::signal(SIGPIPE, parent);
    EXPECT_TRUE(ignored_in_child(true));
    EXPECT_FALSE(ignored_in_child(false));
    std::signal(SIGPIPE, before);
  }
}
