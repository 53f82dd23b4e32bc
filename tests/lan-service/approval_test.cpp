// Approval of incoming requests with its time limits shortened: the flags and trust
// rules, the user's answers, time-outs, the bounds on waiting requests, and the rule of this layer
// that only pairing records trust.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "lan-service/src/approval.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
using Kind = AcceptDecision::Kind;

// Only the alias and the fingerprint matter to these tests, so the remaining fields stay empty or
// fixed. An empty fingerprint stands for a peer that came over plain HTTP.
protocol::DeviceInfo peer(std::string fp, std::string alias = "Phone") {
  return protocol::DeviceInfo{std::move(alias), "2.0", {}, {}, std::move(fp), {}, {}, {}};
}

// Each name serves as map key, file id and file name at once. The fixed image type and the missing
// preview keep such a request from counting as a text, so it follows the rules for files.
protocol::FileMap files(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
  protocol::FileMap m;
  for (auto [name, size] : list) m.emplace(name, protocol::FileDto{name, name, size, "image/png", {}, {}, {}});
  return m;
}

// A message is a single file of the text type whose preview field holds the words themselves. The
// text is copied rather than moved, since both its size and its content are needed.
protocol::FileMap text_files(std::string text) {
  protocol::FileMap m;
  m.emplace("m", protocol::FileDto{"m", "message.txt", text.size(), std::string(kTextMime), {}, text, {}});
  return m;
}

// Each test gets its own database in a temporary directory, an event recorder, a loop for the
// coroutines and an approver joining them. Members are destroyed in reverse order, so the approver
// goes before the store, the loop and the events it reports to, and the directory goes last.
class LanApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    store = storage::Storage::open(dir.path() / "db.sqlite3").value();
    // Long enough that a loaded machine never answers late; the time-out test makes its own.
    approver = make(10s);
  }
  // Builds an approver that accepts incoming requests, has auto-accept off and receives into
  // /recv. One limit covers all three kinds of request. The bounds of 6 in all and 2 per peer mean
  // that three peers with two requests each fill it exactly.
  std::shared_ptr<InteractiveApprover> make(std::chrono::milliseconds limit) {
    ApprovalLimits limits;
    limits.approval = limit;
    limits.pair = limit;
    limits.sync = limit;
    limits.max_pending = 6;
    limits.max_pending_per_peer = 2;
    return std::make_shared<InteractiveApprover>(events.sink(), store, true, false, "/recv", limits);
  }
  // Waits for the event at a zero-based index, which counts events of every kind since the test
  // began. It uses EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value; with no event it gives an empty id, which then fails the caller's comparison.
  std::string incoming_id(std::size_t index) {
    auto ev = events.wait(index);
    EXPECT_TRUE(ev && std::holds_alternative<IncomingEvent>(*ev));
    return ev ? std::get<IncomingEvent>(*ev).task_id : std::string();
  }

  zv::TempDir dir{"zv-lan-approval"};
  lan_test::Events events;
  lan_test::Loop loop;
  std::shared_ptr<storage::Storage> store;
  std::shared_ptr<InteractiveApprover> approver;
};

// The peer is trusted and auto-accept is on, so everything else speaks for acceptance and only the
// switched-off flag can cause the refusals.
TEST_F(LanApproval, AcceptIncomingOffRefusesAtOnceEvenTrusted) {
  ASSERT_TRUE(store->upsert_trusted("fp", "Phone", std::nullopt).ok());
  approver->set_accept_incoming(false);
  approver->set_auto_accept(true);
  EXPECT_EQ(loop.run(approver->decide("s1", peer("fp"), files({{"a", 1}}))).kind, Kind::Reject);
  EXPECT_EQ(loop.run(approver->decide("s2", peer("fp"), text_files("hi"))).kind, Kind::Reject);
  // No event means that neither request was put to the user.
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(LanApproval, TrustedTextsPassWithoutAskingFilesOnlyWithAutoAccept) {
  ASSERT_TRUE(store->upsert_trusted("fp", "Phone", std::nullopt).ok());
  // This can be run to its end directly because no answer is needed. Requests that wait for the
  // user are spawned instead, so that the test can answer them meanwhile.
  auto text = loop.run(approver->decide("t", peer("fp"), text_files("hello")));
  EXPECT_EQ(text.kind, Kind::Accept);
  EXPECT_EQ(text.dir, "/recv");
  // Files from the same trusted device are put to the user while auto-accept is off...
  auto asked = loop.spawn(approver->decide("f", peer("fp"), files({{"a", 1}})));
  ASSERT_EQ(incoming_id(0), "f");
  ASSERT_TRUE(approver->respond_incoming("f", false, std::nullopt).ok());
  EXPECT_EQ(asked.get().kind, Kind::Reject);
  // ...and pass with it on.
  approver->set_auto_accept(true);
  EXPECT_EQ(loop.run(approver->decide("g", peer("fp"), files({{"a", 1}}))).kind, Kind::Accept);
  // An empty (plain HTTP) fingerprint is never trusted, even if such a row existed.
  ASSERT_TRUE(store->upsert_trusted("", "ghost", std::nullopt).ok());
  // The event for this request has index 1: the request "f" took index 0, while the trusted text
  // and the auto-accepted files raised none.
  auto plain = loop.spawn(approver->decide("h", peer(""), text_files("x")));
  EXPECT_EQ(incoming_id(1), "h");
  ASSERT_TRUE(approver->respond_incoming("h", false, std::nullopt).ok());
  EXPECT_EQ(plain.get().kind, Kind::Reject);
}

TEST_F(LanApproval, ManualAcceptanceGrantsThatTransferOnlyAndNotTrust) {
  // The sizes 3 and 4 must show up in the event as two files with a total of 7.
  auto decision = loop.spawn(approver->decide("s", peer("fp"), files({{"a", 3}, {"b", 4}})));
  auto ev = events.wait(0);
  ASSERT_TRUE(ev);
  const auto& in = std::get<IncomingEvent>(*ev);
  EXPECT_EQ(in.peer_alias, "Phone");
  EXPECT_EQ(in.files.size(), 2u);
  EXPECT_EQ(in.total_size, 7u);
  EXPECT_FALSE(in.text);
  // A directory given with the answer takes the place of /recv for this transfer.
  ASSERT_TRUE(approver->respond_incoming("s", true, std::filesystem::path("/elsewhere")).ok());
  auto d = decision.get();
  EXPECT_EQ(d.kind, Kind::Accept);
  EXPECT_EQ(d.dir, "/elsewhere");
  // Safety: accepting one transfer does not make the sender a trusted device.
  EXPECT_FALSE(store->is_trusted("fp").value());
  EXPECT_TRUE(store->list_trusted().value().empty());

  // Accepting without a directory uses the current receive directory; a text's preview is announced.
  approver->set_receive_dir("/new");
  // The peer accepted above is still untrusted, so even a text has to ask, which gives the event
  // at index 1.
  auto t = loop.spawn(approver->decide("t", peer("fp"), text_files("hello")));
  auto tev = events.wait(1);
  ASSERT_TRUE(tev);
  EXPECT_EQ(std::get<IncomingEvent>(*tev).text, std::optional<std::string>("hello"));
  EXPECT_EQ(std::get<IncomingEvent>(*tev).files.front().first, "message.txt");
  ASSERT_TRUE(approver->respond_incoming("t", true, std::nullopt).ok());
  EXPECT_EQ(t.get().dir, "/new");
  EXPECT_FALSE(store->is_trusted("fp").value());
}

TEST_F(LanApproval, UnansweredRequestsTimeOutAndLeaveNothing) {
  // Replaces the fixture's ten-second approver while keeping the same store and event recorder.
  approver = make(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.run(approver->decide("s", peer("fp"), files({{"a", 1}}))).kind, Kind::Reject);
  // Only a lower bound is checked: an earlier refusal would mean that the request never waited,
  // while a loaded machine may well finish later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(approver->pending_approvals(), 0u);
  // An answer after the time-out must fail, so that a user's late click is not taken for a granted
  // transfer.
  auto late = approver->respond_incoming("s", true, std::nullopt);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "无此接收请求或已超时");

  // A pairing request needs no earlier trust in order to wait, so it runs into its limit as it is.
  EXPECT_FALSE(loop.run(approver->decide_pair(peer("fp"))));
  ASSERT_TRUE(store->upsert_trusted("fp", "Peer", std::nullopt).ok());  // sync asks for paired peers only
  EXPECT_EQ(loop.run(approver->decide_sync(peer("fp"))), std::nullopt);
  EXPECT_EQ(approver->pending_pairs() + approver->pending_syncs(), 0u);
  // The id "x" was never given out; an unknown id and an expired one get the same message.
  EXPECT_EQ(approver->respond_pair("x", true).error(), "无此配对请求或已超时");
  EXPECT_EQ(approver->respond_sync("x", std::nullopt).error(), "无此同步请求或已超时");
}

TEST_F(LanApproval, PairingRecordsTrustAndAsksAgainWhenAlreadyTrusted) {
  EXPECT_FALSE(loop.run(approver->decide_pair(peer(""))));  // plain HTTP: refused at once
  EXPECT_EQ(events.size(), 0u);
  // The first pass pairs a new device, the second one that is already trusted. Both must raise an
  // event and wait for an answer.
  for (const char* alias : {"Old name", "New name"}) {
    // Taken before the request starts, so that it is the index of the event this pass will cause.
    std::size_t index = events.size();
    auto yes = loop.spawn(approver->decide_pair(peer("fp", alias)));
    auto ev = events.wait(index);
    ASSERT_TRUE(ev);
    const auto& pr = std::get<PairRequestEvent>(*ev);
    EXPECT_EQ(pr.peer_fingerprint, "fp");
    EXPECT_EQ(pr.request_id.size(), 36u);
    // The request id comes from the approver and not from the peer, so the test has to read it
    // from the event to answer.
    ASSERT_TRUE(approver->respond_pair(pr.request_id, true).ok());
    EXPECT_TRUE(yes.get());
  }
  // The second pairing updates the row for the same fingerprint instead of adding one, so the
  // newer alias remains.
  auto rows = store->list_trusted().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].alias, "New name");

  auto no = loop.spawn(approver->decide_pair(peer("other")));
  // Index 2 follows the two pairings above; the refused plain HTTP request used up no index.
  auto ev = events.wait(2);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(approver->respond_pair(std::get<PairRequestEvent>(*ev).request_id, false).ok());
  EXPECT_FALSE(no.get());
  EXPECT_FALSE(store->is_trusted("other").value());
}

TEST_F(LanApproval, SyncIsForPairedPeersAndNeedsConsent) {
  // A stranger is refused without bothering the user: the payload is the user's subscription list.
  EXPECT_EQ(loop.run(approver->decide_sync(peer("fp"))), std::nullopt);
  EXPECT_EQ(events.size(), 0u);
  ASSERT_TRUE(store->upsert_trusted("fp", "Peer", std::nullopt).ok());
  auto got = loop.spawn(approver->decide_sync(peer("fp")));
  auto ev = events.wait(0);
  ASSERT_TRUE(ev);
  // The answer itself carries the data to send, and it reaches the waiting request unchanged. An
  // answer without a value means that the user declined.
  ASSERT_TRUE(approver->respond_sync(std::get<SyncRequestEvent>(*ev).request_id, std::string("{\"subs\":[]}")).ok());
  EXPECT_EQ(got.get(), std::optional<std::string>("{\"subs\":[]}"));
  auto declined = loop.spawn(approver->decide_sync(peer("fp")));
  auto ev2 = events.wait(1);
  ASSERT_TRUE(ev2);
  ASSERT_TRUE(approver->respond_sync(std::get<SyncRequestEvent>(*ev2).request_id, std::nullopt).ok());
  EXPECT_EQ(declined.get(), std::nullopt);
  EXPECT_EQ(store->list_trusted().value().size(), 1u);  // answering a sync changes no trust
  EXPECT_EQ(loop.run(approver->decide_sync(peer(""))), std::nullopt);
}

// Fills the approver step by step: first one peer's two places, then all six, and finally frees
// them again by answering.
TEST_F(LanApproval, WaitingRequestsAreBoundedPerPeerAndInAll) {
  std::vector<std::future<AcceptDecision>> waiting;
  waiting.push_back(loop.spawn(approver->decide("a1", peer("A"), files({{"x", 1}}))));
  waiting.push_back(loop.spawn(approver->decide("a2", peer("A"), files({{"x", 1}}))));
  // The second event shows that both requests are waiting, which must hold before the third is
  // tried.
  ASSERT_TRUE(events.wait(1));
  // A third from the same peer is refused as busy at once, without asking.
  EXPECT_EQ(loop.run(approver->decide("a3", peer("A"), files({{"x", 1}}))).kind, Kind::Busy);
  EXPECT_EQ(events.size(), 2u);
  for (const char* p : {"B", "C"}) {
    waiting.push_back(loop.spawn(approver->decide(std::string(p) + "1", peer(p), files({{"x", 1}}))));
    waiting.push_back(loop.spawn(approver->decide(std::string(p) + "2", peer(p), files({{"x", 1}}))));
  }
  // Index 5 is the sixth event, from two requests each by A, B and C. The refused "a3" raised
  // none.
  ASSERT_TRUE(events.wait(5));
  EXPECT_EQ(approver->pending_approvals(), 6u);
  // D has nothing waiting, so its own bound of two cannot be the reason; the total of six is.
  EXPECT_EQ(loop.run(approver->decide("d1", peer("D"), files({{"x", 1}}))).kind, Kind::Busy);  // all full
  EXPECT_EQ(loop.run(approver->decide("B1", peer("E"), files({{"x", 1}}))).kind, Kind::Busy);  // id waits already
  // The answers are matched by id alone. Without them the futures below would sit out the
  // ten-second limit.
  for (const char* id : {"a1", "a2", "B1", "B2", "C1", "C2"}) ASSERT_TRUE(approver->respond_incoming(id, false, std::nullopt).ok());
  for (auto& w : waiting) EXPECT_EQ(w.get().kind, Kind::Reject);
  EXPECT_EQ(approver->pending_approvals(), 0u);
  // Once answered, there is room again.
  auto again = loop.spawn(approver->decide("d1", peer("D"), files({{"x", 1}})));
  // Six requests asked before, at indexes 0 to 5, and the busy ones did not, so this event has
  // index 6.
  ASSERT_TRUE(events.wait(6));
  ASSERT_TRUE(approver->respond_incoming("d1", true, std::nullopt).ok());
  EXPECT_EQ(again.get().kind, Kind::Accept);
}

}  // namespace
