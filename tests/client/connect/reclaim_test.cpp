// The proxy port's holders with real processes: a foreign program is reported by name and pid and
// stopped only with the token of its inspection; a stale copy of our own core is stopped silently.
#include <gtest/gtest.h>

#include "connect_support.hpp"
#include "src/lifecycle/port_reclaim.hpp"

namespace {

using namespace lifecycle2_test;

// A copy of the holder program under `name`, listening on `port` until stopped.
class Holder {
 public:
  // Blocks until the child writes to its stdout. The holder prints its ready line after listen
  // succeeded, so ready() being true means the port is taken. If the spawn fails, or the bind
  // fails and the child exits, ready_ stays false, which is why tests assert ready() before they
  // use the pid.
  Holder(const fs::path& dir, const std::string& name, std::uint16_t port, std::vector<std::string> extra = {}) {
    const auto program = dir / name;
    // copy_file fails on an existing target by default, so a second holder of the same name in one
    // directory reuses the first copy.
    if (!fs::exists(program)) fs::copy_file(ZV_PORT_HOLDER, program);
    std::vector<std::string> argv{program.string(), std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    zv::SpawnOptions options;
    options.capture_stdout = true;
    auto spawned = zv::spawn(argv, options);
    if (!spawned) return;
    child_ = std::move(*spawned);
    char buf[8];
    // One byte is enough and its content is not compared. A child that exits early closes the
    // pipe, and read then returns 0.
    ready_ = ::read(child_.stdout_fd(), buf, sizeof buf) > 0;
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  // Ended (and reaped) within a few seconds.
  bool ended() {
    // A child that has exited keeps its pid as a zombie until its parent waits for it; try_wait
    // both asks and reaps.
    return eventually([&] { return child_.try_wait().has_value(); }, std::chrono::seconds(5));
  }
  // Looks once without waiting, so it tells the state at this moment, unlike ended(), which polls
  // for up to five seconds.
  bool running() { return !child_.try_wait().has_value(); }
  void kill() {
    // SIGKILL cannot be ignored, so this also ends a holder started with ignore-term. The wait
    // after it means the process is gone and its socket closed on return.
    child_.signal(SIGKILL);
    child_.wait();
  }

 private:
  zv::Child child_;
  bool ready_ = false;
};

TEST(PortReclaim, NamesFromProcIdentifyOwnCoresAndProtectedPrograms) {
  struct Case {
    const char* name;
    bool own;
  };
  // The match ignores case and directories, accepts ".exe" and the " (deleted)" that Linux adds to
  // the link of a removed executable, and takes whatever follows "vesmark-core-". A letter
  // straight after "core", a prefix before the name or a space after "(deleted)" breaks it.
  for (const auto& c : std::vector<Case>{{"vesmark-core", true},
                                         {"VESMARK-CORE", true},
                                         {"vesmark-core.exe", true},
                                         {"vesmark-core (deleted)", true},
                                         {"/opt/x/vesmark-core-x86_64-unknown-linux-gnu", true},
                                         {"vesmark-core-", true},
                                         {"vesmark-corex", false},
                                         {"vesmark-core (deleted) ", false},
                                         {"my-vesmark-core", false},
                                         {"", false}})
    EXPECT_EQ(port_reclaim::is_own_core(c.name), c.own) << c.name;

  using port_reclaim::Listener;
  // The baseline for the lines below, where a changed pid, start time or name makes the listener
  // ineligible.
  EXPECT_TRUE((Listener{4242, "nginx", "123"}.eligible()));
  EXPECT_FALSE((Listener{4, "nginx", "123"}.eligible()));
  EXPECT_FALSE((Listener{static_cast<std::uint32_t>(::getpid()), "nginx", "123"}.eligible()));
  // Without a start time, a reused pid could not be told from the process that was inspected.
  EXPECT_FALSE((Listener{4242, "nginx", ""}.eligible()));
  EXPECT_FALSE((Listener{4242, "systemd", "1"}.eligible()));
  // Protected names are compared without regard to case and after repeated ".exe" endings are
  // removed.
  EXPECT_FALSE((Listener{4242, "Vesmark-Client.exe.exe", "1"}.eligible()));
  // Unlike is_own_core, this check does not strip " (deleted)", so the name no longer equals the
  // protected one.
  EXPECT_TRUE((Listener{4242, "systemd (deleted)", "1"}.eligible()));
}

TEST(PortReclaim, ForeignHolderIsReportedAndStoppedOnlyWithItsToken) {
  zv::TempDir dir("zv-reclaim");
  const auto port = free_port();
  Holder holder(dir.path(), "foreign-holder", port);
  ASSERT_TRUE(holder.ready());
  port_reclaim::Reclaimer reclaimer;

  // The silent road leaves a foreign program alone.
  EXPECT_TRUE(port_reclaim::reclaim(port, "127.0.0.1").empty());
  EXPECT_TRUE(holder.running());

  // The answer has two layers: an error when the inspection is refused, and inside a success an
  // optional that is empty when there is nothing to ask the user.
  auto inspected = reclaimer.inspect(port, "127.0.0.1");
  ASSERT_TRUE(inspected) << inspected.error();
  ASSERT_TRUE(*inspected);
  const auto conflict = **inspected;
  // The wrong token below has the same length, so it is refused for its content and not for its
  // size.
  EXPECT_EQ(conflict.token.size(), 32u);
  // The text is compared whole, so key order matters, and the start time must not appear among the
  // listener's fields.
  EXPECT_EQ(port_reclaim::to_json(conflict).dump(),
            R"({"port":)" + std::to_string(port) + R"(,"token":")" + conflict.token + R"(","listeners":[{"pid":)" +
                std::to_string(holder.pid()) + R"(,"name":"foreign-holder"}]})");

  // A wrong token spends the inspection and touches nobody; so does the right one afterwards.
  auto wrong = reclaimer.release(port, "127.0.0.1", std::string(32, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "native.portConflictChanged");
  auto stale = reclaimer.release(port, "127.0.0.1", conflict.token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "native.portConflictChanged");
  EXPECT_TRUE(holder.running());

  // A token past its two minutes, or for another address, is refused too.
  auto again = reclaimer.inspect(port, "127.0.0.1");
  ASSERT_TRUE(again && *again);
  // The last argument replaces the current time, which spares a real wait: the inspection is then
  // at least 121 seconds old, past the limit of 120.
  auto late = reclaimer.release(port, "127.0.0.1", (*again)->token,
                                std::chrono::steady_clock::now() + std::chrono::seconds(121));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "native.portConflictChanged");

  auto fresh = reclaimer.inspect(port, "127.0.0.1");
  ASSERT_TRUE(fresh && *fresh);
  auto released = reclaimer.release(port, "127.0.0.1", (*fresh)->token);
  ASSERT_TRUE(released) << released.error();
  // The answer lists the pids that were stopped, so equality also shows that no second process is
  // reported.
  EXPECT_EQ(*released, std::vector<std::uint32_t>{holder.pid()});
  EXPECT_TRUE(holder.ended());
  EXPECT_TRUE(port_reclaim::available(port, "127.0.0.1"));
}

TEST(PortReclaim, HolderIgnoringTermIsKilledAndNewHolderOrVanishedHolderAreHandled) {
  zv::TempDir dir("zv-reclaim");
  port_reclaim::Reclaimer reclaimer;
  {
    const auto port = free_port();
    // The holder sets SIGTERM to ignored before it listens, so once it is ready only SIGKILL can
    // end it, and ended() below proves that release went that far.
    Holder stubborn(dir.path(), "stubborn", port, {"ignore-term"});
    ASSERT_TRUE(stubborn.ready());
    auto inspected = reclaimer.inspect(port, "127.0.0.1");
    ASSERT_TRUE(inspected && *inspected);
    auto released = reclaimer.release(port, "127.0.0.1", (*inspected)->token);
    ASSERT_TRUE(released) << released.error();
    EXPECT_TRUE(stubborn.ended());
  }
  {
    // A second program starts listening (on ::1, same port) after the user saw the list.
    const auto port = free_port();
    Holder first(dir.path(), "first-holder", port);
    ASSERT_TRUE(first.ready());
    auto inspected = reclaimer.inspect(port, "127.0.0.1");
    ASSERT_TRUE(inspected && *inspected);
    Holder second(dir.path(), "second-holder", port, {"ipv6"});
    ASSERT_TRUE(second.ready());
    auto released = reclaimer.release(port, "127.0.0.1", (*inspected)->token);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), "native.portConflictChanged");
    // The first holder was in the inspected list, yet it survives too: a changed list stops
    // nobody, not just the newcomer.
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
  }
  {
    // The holder went away by itself: nothing to stop, and the port is free.
    const auto port = free_port();
    Holder gone(dir.path(), "gone-holder", port);
    ASSERT_TRUE(gone.ready());
    auto inspected = reclaimer.inspect(port, "127.0.0.1");
    ASSERT_TRUE(inspected && *inspected);
    gone.kill();
    // A list that shrank to nothing is a success with no pids, while the list that grew in the
    // block above was a conflict.
    auto released = reclaimer.release(port, "127.0.0.1", (*inspected)->token);
    ASSERT_TRUE(released) << released.error();
    EXPECT_TRUE(released->empty());
  }
  {
    // A protected name is never offered for stopping; low ports are refused outright.
    const auto port = free_port();
    Holder client(dir.path(), "vesmark-client", port);
    ASSERT_TRUE(client.ready());
    auto inspected = reclaimer.inspect(port, "127.0.0.1");
    ASSERT_FALSE(inspected);
    // The refusal comes as an error instead of a conflict, so no token exists that could be passed
    // to release.
    EXPECT_EQ(inspected.error(), port_reclaim::port_error("native.portOwnerProtected", port));
    auto low = reclaimer.inspect(80, "127.0.0.1");
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error(), "settings.portInvalid");
  }
}

// A command name with spaces and parentheses does not confuse the start-time field.
TEST(PortReclaim, OddProgramNameIsStillIdentified) {
  zv::TempDir dir("zv-reclaim");
  const auto port = free_port();
  // Linux writes the command name in parentheses in /proc/<pid>/stat, here as "(odd) (name 1 2)".
  // Cutting at the first closing parenthesis would count "(name", "1" and "2)" as fields and shift
  // the start time; the last one has to be used. The name has 14 characters and so fits the
  // kernel's limit of 15.
  Holder odd(dir.path(), "odd) (name 1 2", port);
  ASSERT_TRUE(odd.ready());
  const auto found = port_reclaim::listeners(port);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "odd) (name 1 2");
  EXPECT_EQ(found[0].pid, odd.pid());
  EXPECT_FALSE(found[0].start_time.empty());
  EXPECT_TRUE(found[0].eligible());
}

TEST(PortReclaim, OwnStaleCoreIsReclaimedSilently) {
  zv::TempDir dir("zv-reclaim");
  const auto port = free_port();
  Holder stale(dir.path(), "vesmark-core", port);
  ASSERT_TRUE(stale.ready());
  port_reclaim::Reclaimer reclaimer;
  auto inspected = reclaimer.inspect(port, "127.0.0.1");
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_FALSE(*inspected);  // nothing to ask the user
  // The stale core is still there to be stopped, so the inspection before it only looked.
  EXPECT_EQ(port_reclaim::reclaim(port, "127.0.0.1"), std::vector<std::uint32_t>{stale.pid()});
  EXPECT_TRUE(stale.ended());
}

// The commands with the Core: busy phases and a missing profile refuse; a release logs what it stopped.
TEST(PortReclaim, CommandsCheckThePhaseAndLogTheReclaim) {
  zv::TempDir dir("zv-reclaim");
  const auto port = free_port();
  Guarded<Core> shared;
  port_reclaim::Reclaimer reclaimer;
  {
    // The block gives the lock back before the commands below, which receive the guarded Core and
    // have to read it themselves.
    auto lock = shared.lock();
    lock->network_settings.proxy_port = port;
  }
  auto no_profile = port_reclaim::inspect_proxy_port(shared, reclaimer);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error(), "native.importSubscriptionFirst");
  // No file is written at this path; a set profile path is enough for the check.
  shared.lock()->profile_path = dir.path() / "config.json";
  auto free = port_reclaim::inspect_proxy_port(shared, reclaimer);
  ASSERT_TRUE(free) << free.error();
  // With nobody on the port the command answers JSON null, where a conflict gives an object.
  EXPECT_TRUE(free->is_null());

  Holder holder(dir.path(), "foreign-holder", port);
  ASSERT_TRUE(holder.ready());
  shared.lock()->phase = connection::Phase::Connected;
  // The unary plus turns both lambdas into function pointers of one type, which the braced list
  // needs to deduce its element. The token "x" was not issued, yet the error is the busy one, so
  // the phase is checked before the token.
  for (auto* call : {+[](Guarded<Core>& c, port_reclaim::Reclaimer& r) { return port_reclaim::inspect_proxy_port(c, r); },
                     +[](Guarded<Core>& c, port_reclaim::Reclaimer& r) { return port_reclaim::release_proxy_port(c, r, "x"); }}) {
    auto busy = call(shared, reclaimer);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "native.connectionBusy");
  }
  // A failed connection does not count as busy, so the port can be inspected and released after a
  // connect that did not succeed.
  shared.lock()->phase = connection::Phase::Failed;
  DesktopSettings desktop;  // no other desktop proxy in the way
  auto conflict = port_reclaim::inspect_proxy_port(shared, reclaimer);
  ASSERT_TRUE(conflict) << conflict.error();
  ASSERT_TRUE(conflict->is_object());
  EXPECT_EQ((*conflict)["listeners"][0]["name"], "foreign-holder");
  auto released = port_reclaim::release_proxy_port(shared, reclaimer, (*conflict)["token"].get<std::string>());
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(holder.ended());
  auto lines = ring_texts(*shared.lock()->logs);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), port_reclaim::port_error("log.proxyPortReclaimed", port));
}

// The connect takes the port back from a stale core of its own without asking.
TEST_F(ConnectFixture, ConnectReclaimsThePortFromOurOwnStaleCore) {
  // The name carries a suffix after "vesmark-core-", which is_own_core accepts.
  Holder stale(dir_.path(), "vesmark-core-x86_64-unknown-linux-gnu", port_);
  ASSERT_TRUE(stale.ready());
  auto answer = connection::connect(shared_, "manual", env_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "CONNECTED");
  EXPECT_TRUE(stale.ended());
  const auto lines = ring_texts(*shared_.lock()->logs);
  // The line is searched for in the whole log, since the connect can log more after the reclaim.
  EXPECT_NE(std::find(lines.begin(), lines.end(), port_reclaim::port_error("log.proxyPortReclaimed", port_)),
            lines.end());
  // The holder only listens and answers nothing, so a 204 shows that the new core now serves the
  // port.
  EXPECT_EQ(fetch_through_proxy(), "204");
}

}  // namespace
