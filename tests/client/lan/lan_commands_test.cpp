// The 31 LAN commands as the page calls them: registered, granted to the main window, and answering
// through the dispatcher against a real LAN service and a second one acting as the other machine, with
// the events the page listens to (the other machine's requests among them); the file commands on
// received files only; the clipboard through a fake xclip on PATH; the subnet scan inside a network
// namespace of the test's own; the helpers' rules.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "src/ipc/capabilities.hpp"
#include "src/ipc/command_tables.hpp"
#include "src/lan/lan_files.hpp"
#include "src/lan/lan_transfer.hpp"
#include "src/state/state_commands.hpp"
#include "../state/reply_log.hpp"

namespace {

using namespace std::chrono_literals;
using zv::json;
using zv::dispatch_test::ReplyLog;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Keeps each event as its name and dumped text, in order of arrival. The dump keeps the key order
// of ordered_json, so a test can compare the exact text the page receives. Events come from
// runtime threads while the test thread reads, so `mu` guards `events`.
struct RecordingSink : EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload.dump());
    // Wakes a test blocked in wait, which then scans the list again under the same lock.
    cv.notify_all();
    return {};
  }
  // The payload of the first event named `name` whose text contains `part` (the one after `skip`
  // such events).
  std::string wait(const std::string& name, const std::string& part, std::size_t skip = 0) {
    // The predicate searches the whole list from the start each time, so an event that arrived
    // before the call is found too. That is why a test may wait for COMPLETED first and look for
    // TRANSFERRING afterwards.
    std::unique_lock lock(mu);
    // Stays empty when nothing matches within 30 seconds. Callers either compare the result with
    // "" or parse it, and parsing an empty text fails the test.
    std::string found;
    cv.wait_for(lock, 30s, [&] {
      std::size_t seen = 0;
      // `seen` grows only for events that match both name and part, because the increment comes
      // last in the condition. With skip = 1 the first match compares 0 with 1 and passes by, and
      // the second compares 1 with 1 and is taken.
      for (const auto& [n, p] : events)
        if (n == name && p.find(part) != std::string::npos && seen++ == skip) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }
  // Counts what has arrived so far and does not wait, so it means something only after a wait for
  // the last expected event.
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
  }
};

// Stands in for the desktop's opener: nothing is launched, the target is only noted, so a test can
// tell which path a command let through.
struct RecordingOpener : Opener {
  std::mutex mu;
  std::vector<std::string> opened;
  zv::Status open_detached(const std::string& target) override {
    std::lock_guard lock(mu);
    opened.push_back(target);
    return {};
  }
};

// Answers dialogs with what the test scripted; `drop` loses the answer.
struct ScriptedDesktop : zv::lan::LanDesktop {
  // An empty optional plays a cancelled dialog; a list, even an empty one, plays a confirmed one.
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> folder;
  // When set, `done` is destroyed without being called, and the waiting command must still answer,
  // with an error.
  bool drop = false;
  std::vector<std::string> revealed;
  void pick_files(std::function<void(std::optional<std::vector<std::string>>)> done) override {
    if (!drop) done(files);
  }
  void pick_folder(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    if (!drop) done(folder);
  }
  zv::Status reveal(const std::string& path) override {
    revealed.push_back(path);
    return {};
  }
};

// A fake "xclip" first on PATH for the life of the object: asked to read (-o) it prints `clipboard`;
// asked to write it keeps what it was given in stdin.txt beside itself.
class FakeXclip {
 public:
  // `clipboard` is pasted between single quotes in the script, so it must not contain a single
  // quote itself.
  explicit FakeXclip(const std::string& clipboard) {
    fs::path p = bin_.path() / "xclip";
    // The spaces around $* let the pattern match -o as a whole argument, even the first or last
    // one. printf '%s' prints the text with no newline added and leaves sequences such as %20
    // alone. The temporary stream closes at the end of the statement, so the script is complete
    // before anything runs it.
    std::ofstream(p) << "#!/bin/sh\ncase \" $* \" in *\" -o \"*) printf '%s' '" << clipboard
                     << "' ;; *) cat > \"$(dirname \"$0\")/stdin.txt\" ;; esac\n";
    // Without the execute permission the PATH search would not run this file as xclip.
    fs::permissions(p, fs::perms::owner_all);
    ::setenv("PATH", (bin_.path().string() + ":" + saved_).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow.
  ~FakeXclip() { ::setenv("PATH", saved_.c_str(), 1); }
  // A copy would put PATH back when it was destroyed, while the first object still relied on its
  // own entry.
  FakeXclip(const FakeXclip&) = delete;
  FakeXclip& operator=(const FakeXclip&) = delete;
  // Gives an empty string when the script was never asked to write, since stdin.txt then does not
  // exist. The refusal test relies on this.
  [[nodiscard]] std::string written() const {
    std::ifstream in(bin_.path() / "stdin.txt");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  // Both member initialisers run before the constructor body, so `saved_` holds PATH as it was
  // before the fake directory is put in front.
  zv::TempDir bin_{"zv-xclip"};
  std::string saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
};

// Plays the user of the other machine: accepts each file offer and pairing request as it arrives.
// Sync requests get no answer here. The arguments are taken by value because the coroutine runs
// detached and outlives the call that started it.
asio::awaitable<void> approve_all(std::weak_ptr<lan_service::LanService> weak,
                                  std::shared_ptr<lan_service::EventReceiver> rx) {
  // The loop holds the service only while it handles one event. Between events it has just the
  // weak pointer, so it does not keep the service alive, and it ends when the receiver yields
  // nothing or the service is gone.
  for (;;) {
    auto e = co_await rx->next();
    if (!e) co_return;
    auto svc = weak.lock();
    if (!svc) co_return;
    // No folder is named, so the files go to the peer's own receive directory.
    if (auto* in = std::get_if<lan_service::IncomingEvent>(&*e)) (void)svc->respond_incoming(in->task_id, true, std::nullopt);
    if (auto* pr = std::get_if<lan_service::PairRequestEvent>(&*e)) (void)svc->respond_pair(pr->request_id, true);
  }
}

// Runs two LAN services in one process on one runtime: "Desk", driven through the dispatcher as
// the page would, and "Peer", driven directly through its C++ interface. The test thread is not a
// runtime thread, so it may block on the results of both.
class LanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_service::ServiceOptions loopback;
    loopback.receiver.bind_address = asio::ip::make_address("127.0.0.1");
    lan_service::LanConfig cfg;
    cfg.alias = "Desk";
    cfg.data_dir = home.path() / "lan";
    cfg.receive_dir = home.path() / "Downloads";
    // Port 0 lets the system pick a free port, so tests can run beside each other. The real port
    // must be read from local_addr() after the start.
    cfg.port = 0;
    cfg.discoverable = false;  // nothing of these tests may announce itself on the host's network
    fs::create_directories(cfg.receive_dir);
    // The state is only built here. Each test sends lan_start itself, whereas the peer is already
    // started by the end of SetUp.
    lan = std::make_shared<zv::lan::LanTransferState>(cfg, runtime.io().get_executor(), loopback);
    state.manage<zv::lan::LanTransferState>(lan);
    // The template argument files the object under its interface, which is the type the commands
    // know; the fixture keeps its own pointer to the recording type.
    state.manage<EventSink>(sink);
    state.manage<Opener>(opener);
    state.manage<zv::lan::LanDesktop>(desktop);
    ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));

    lan_service::LanConfig peer_cfg;
    peer_cfg.alias = "Peer";
    peer_cfg.data_dir = other.path() / "lan";
    peer_cfg.receive_dir = other.path();
    peer_cfg.port = 0;
    peer_cfg.discoverable = false;
    peer = lan_service::LanService::create(peer_cfg, runtime.io().get_executor(), loopback).value();
    ASSERT_TRUE(run(peer->start()).ok());
    // subscribe() is evaluated here, before the coroutine runs and before a test can send
    // anything, so the subscription is in place for the first request.
    asio::co_spawn(runtime.io(), approve_all(peer, peer->subscribe()), asio::detached);
  }
  // GoogleTest calls TearDown even when SetUp failed or skipped. `peer` may then be null, and
  // lan_stop may have no handler, in which case call just returns "not handled".
  void TearDown() override {
    if (peer) run(peer->stop());
    (void)call("lan_stop");
  }
  // Runs a coroutine on the runtime and blocks until it ends, rethrowing what it threw. Calling it
  // from a runtime thread could block the very thread the coroutine needs. A peer call that waits
  // for an answer from the test must be spawned instead, or the test would never get to answer.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(runtime.io(), std::move(aw), asio::use_future).get();
  }
  void run(asio::awaitable<void> aw) { asio::co_spawn(runtime.io(), std::move(aw), asio::use_future).get(); }
  // Sends one command as the page would and gives its answer as text: "ok " and the JSON result,
  // or "error " and the message. Tests compare this text directly.
  std::string call(const std::string& name, const json& args = json::object()) {
    ReplyLog replies;
    if (!dispatcher.dispatch({name, args, replies.sink()})) return "not handled";
    return replies.first();
  }
  // For calls that must succeed: cuts the three characters of "ok " and parses the rest. A failure
  // is recorded but does not end the test, and the caller gets a null value. Parsing into `json`
  // sorts the keys, so a later dump() shows them alphabetically and not in the order sent.
  json ok(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.starts_with("ok ")) << name << ": " << r;
    return r.starts_with("ok ") ? json::parse(r.substr(3)) : json();
  }

  zv::TempDir home{"zv-lan-home"};
  zv::TempDir other{"zv-lan-other"};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
  // The order of these members matters. `dispatcher` is built from `runtime` and `state`, so it
  // must follow them. Destruction runs in reverse, so the fixture's pointers to both services go
  // before the runtime whose executor they were given, and the two directories go last.
  zv::dispatcher::Runtime runtime{2, 4};
  zv::dispatcher::ManagedState state;
  zv::dispatcher::Dispatcher dispatcher{runtime, state};
  std::shared_ptr<zv::lan::LanTransferState> lan;
  std::shared_ptr<lan_service::LanService> peer;
};

}  // namespace

// Every granted LAN command is served, as a task, and granted to the main window only.
TEST_F(LanCommands, AllThirtyOneAreRegisteredAndGranted) {
  std::size_t n = 0;
  for (auto name : zv::capabilities::kAppCommands) {
    if (!name.starts_with("lan_")) continue;
    ++n;
    EXPECT_TRUE(dispatcher.has(name)) << name;
    auto runs = dispatcher.runs(name);
    // Has to be an ASSERT, because the next check reads the optional.
    ASSERT_TRUE(runs) << name;
    EXPECT_NE(*runs, zv::dispatcher::Runs::AtOnce) << name;
    EXPECT_TRUE(zv::capabilities::Authority::shipped().check(name, {"main", "main", true})) << name;
    // The same command asked for by another window must be refused; checking only the main window
    // would not notice a grant that is too wide.
    EXPECT_FALSE(zv::capabilities::Authority::shipped().check(name, {"speed", "speed", true})) << name;
  }
  EXPECT_EQ(n, 31u);
  // The loop starts from the grants, so it cannot see a command that is served but not granted.
  // Such an extra entry would make this count differ from the one above.
  EXPECT_EQ(zv::lan::table().size(), 31u);
}

// From start to a sent file: the commands answer with the shapes the page reads, and the events carry
// the transfer as it starts and ends.
TEST_F(LanCommands, SendThroughTheDispatcherWithEvents) {
  EXPECT_EQ(call("lan_start"), "ok null");
  // A second start while running is not an error.
  EXPECT_EQ(call("lan_start"), "ok null");
  EXPECT_EQ(call("lan_list_transfers"), "ok []");
  auto svc = lan->service().value();

  auto card = ok("lan_get_local_device");
  EXPECT_EQ(card["alias"], "Desk");
  EXPECT_EQ(card["fingerprint"], svc->fingerprint());
  // The card shows the configured port, 0 here, and not the one the system picked.
  EXPECT_EQ(card["port"], 0);
  EXPECT_TRUE(card.contains("ip"));

  // Only a literal address is taken: a host name is refused, and so is a bracketed IPv6 link-local
  // address.
  EXPECT_EQ(call("lan_add_manual_device", {{"addr", "nas.local"}}), "error native.lanInvalidAddress");
  EXPECT_EQ(call("lan_add_manual_device", {{"addr", "[fe80::1]"}}), "error native.lanInvalidAddress");
  // The spaces around the address are deliberate: they must be trimmed before it is parsed.
  auto device = ok("lan_add_manual_device", {{"addr", fmt::format(" 127.0.0.1:{} ", peer->local_addr()->port())}});
  EXPECT_EQ(device.dump(), fmt::format(R"({{"address":"127.0.0.1","alias":"Peer","deviceType":"desktop","fingerprint":"{}","port":{},"trusted":false}})",
                                       peer->fingerprint(), peer->local_addr()->port()));
  EXPECT_NE(sink->wait("lan://devices", peer->fingerprint()), "");

  fs::path file = home.path() / "notes.txt";
  std::ofstream(file) << "hello over the LAN";
  auto ids = ok("lan_send_files", {{"fingerprint", peer->fingerprint()}, {"paths", {file.string()}}});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  auto done = sink->wait("lan://transfer", "COMPLETED");
  // Parsing and dumping again must give the same text, which shows that the event is compact JSON
  // in the stored key order.
  EXPECT_EQ(done, zv::ordered_json::parse(done).dump());
  // "hello over the LAN" is 18 bytes, which gives the size. For a sent file savePath is the
  // canonical path of the source, not a place on the other machine.
  EXPECT_EQ(done, fmt::format(R"({{"id":"{}","direction":"send","peerAlias":"Peer","peerFingerprint":"{}","fileName":"notes.txt","size":18,"state":"COMPLETED","savePath":"{}"}})",
                              id, peer->fingerprint(), fs::canonical(file).string()));
  EXPECT_NE(sink->wait("lan://transfer", "TRANSFERRING"), "");
  // The last progress event carries the full byte count, a speed of 0 and no remaining time.
  EXPECT_NE(sink->wait("lan://progress", R"("bytesDone":18,"bytesTotal":18,"speedBps":0,"etaSecs":null)"), "");
  std::ifstream got(other.path() / "notes.txt");
  std::string text((std::istreambuf_iterator<char>(got)), {});
  EXPECT_EQ(text, "hello over the LAN");

  // The history records the sent file, which stays the user's own: the file commands refuse it, and
  // deleting its row removes the entry only.
  auto history = ok("lan_get_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["state"], "COMPLETED");
  const std::string recorded = fs::canonical(file).string();
  // Five ways to ask for a path that was not received: the recorded sent file, a bare name, a
  // climb out through "..", an unrelated system file, and a path with a NUL inside. The length 8
  // is needed for the last one, as a plain literal would end at the NUL and become "/tmp/a".
  for (const std::string& bad : {recorded, std::string("notes.txt"), recorded + "/..", std::string("/etc/passwd"),
                                std::string("/tmp/a\0b", 8)})
    EXPECT_EQ(call("lan_open_path", {{"path", bad}}), "error native.lanFileUnavailable") << bad;
  EXPECT_TRUE(opener->opened.empty());
  // The row id is real but the path does not belong to it. The command must fail as a whole, so
  // the row is still there two lines below.
  EXPECT_EQ(call("lan_delete_file", {{"id", id}, {"path", "/etc/passwd"}}), "error native.lanFileUnavailable");
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_EQ(ok("lan_get_history").size(), 1u);
  // A null path asks for the row alone to be removed, which is allowed for a sent file.
  EXPECT_EQ(call("lan_delete_file", {{"id", id}, {"path", nullptr}}), "ok null");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(call("lan_get_history"), "ok []");
  // Deleting a row that does not exist succeeds, so a repeated delete does no harm.
  EXPECT_EQ(call("lan_delete_file", {{"id", "no-such-row"}, {"path", nullptr}}), "ok null");

  // Control of what is not in flight.
  EXPECT_EQ(call("lan_pause_transfer", {{"task", id}}), "error native.lanError");
  EXPECT_EQ(call("lan_resume_transfer", {{"task", id}}), "error native.lanError");
  // Unlike pause and resume, cancelling a finished transfer is accepted.
  EXPECT_EQ(call("lan_cancel_transfer", {{"task", id}}), "ok null");
  EXPECT_EQ(call("lan_send_files", {{"fingerprint", "not-listed"}, {"paths", json::array()}}), "error native.lanError");
  // A missing argument is reported with its name and the command's, not with a translated key like
  // the errors above.
  EXPECT_EQ(call("lan_send_files", {{"fingerprint", peer->fingerprint()}}),
            "error invalid args `paths` for command `lan_send_files`: command lan_send_files missing required key paths");

  // Pairing and a text, then the lists that follow from them.
  EXPECT_EQ(call("lan_pair", {{"fingerprint", peer->fingerprint()}}), "ok null");
  auto trusted = ok("lan_list_trusted");
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0]["fingerprint"], peer->fingerprint());
  auto row = ok("lan_send_text", {{"fingerprint", peer->fingerprint()}, {"text", "ok?"}});
  EXPECT_EQ(row["direction"], "send");
  EXPECT_EQ(row["savePath"], nullptr);
  EXPECT_EQ(call("lan_send_text", {{"fingerprint", peer->fingerprint()}, {"text", "   "}}), "error native.lanInvalidText");
  // Still one entry: the blank text was refused before it could be recorded.
  EXPECT_EQ(ok("lan_get_conversation", {{"fingerprint", peer->fingerprint()}}).size(), 1u);
  EXPECT_EQ(call("lan_sync_pull", {{"fingerprint", "not-listed"}}), "error native.lanError");
  EXPECT_EQ(call("lan_unpair", {{"fingerprint", peer->fingerprint()}}), "ok null");
  EXPECT_EQ(call("lan_list_trusted"), "ok []");
  EXPECT_EQ(call("lan_clear_history"), "ok null");
  // Texts are part of the history, so clearing it empties the conversation as well.
  EXPECT_EQ(call("lan_get_conversation", {{"fingerprint", peer->fingerprint()}}), "ok []");
  EXPECT_EQ(call("lan_refresh_devices"), "ok null");
  EXPECT_EQ(call("lan_stop"), "ok null");
  // The service can be started again after a stop in the same process.
  EXPECT_EQ(call("lan_start"), "ok null");
}

// The four file commands act on received files only: the user's own sent file, although the history
// records its path too, is refused by each of them and left alone.
TEST_F(LanCommands, FileCommandsRefuseTheUsersOwnSentFile) {
  ASSERT_EQ(call("lan_start"), "ok null");
  auto svc = lan->service().value();
  ASSERT_TRUE(run(peer->add_manual_device(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc->local_addr()->port()))).ok());
  ok("lan_add_manual_device", {{"addr", fmt::format("127.0.0.1:{}", peer->local_addr()->port())}});

  fs::path mine = home.path() / "mine.txt";
  std::ofstream(mine) << "my own file";
  const std::string sent = fs::canonical(mine).string();
  auto ids = ok("lan_send_files", {{"fingerprint", peer->fingerprint()}, {"paths", {mine.string()}}});
  ASSERT_EQ(ids.size(), 1u);
  // Waits for the final state, so the row is complete before the file commands are tried.
  // json(sent).dump() adds the quotes and escapes the path as it appears in the event.
  ASSERT_NE(sink->wait("lan://transfer", fmt::format(R"("state":"COMPLETED","savePath":{})", json(sent).dump())), "");

  FakeXclip xclip("file:///home/u/a%20b.txt\n/plain/path\n");
  // Also proves that the fake is the xclip being found. Without this, the empty written() below
  // could simply mean that it was never reached.
  EXPECT_EQ(call("lan_clipboard_files"), R"(ok ["/home/u/a b.txt","/plain/path"])");

  // The delete carries the row's own id, so only the path being a sent file can be the reason to
  // refuse it.
  const std::pair<const char*, json> refused[] = {
      {"lan_open_path", {{"path", sent}}},
      {"lan_reveal_path", {{"path", sent}}},
      {"lan_copy_file_to_clipboard", {{"path", sent}}},
      {"lan_delete_file", {{"id", ids[0]}, {"path", sent}}},
  };
  for (const auto& [command, args] : refused) EXPECT_EQ(call(command, args), "error native.lanFileUnavailable") << command;
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_TRUE(desktop->revealed.empty());
  EXPECT_EQ(xclip.written(), "");
  EXPECT_EQ(ok("lan_get_history").size(), 1u);
}

// A received file is opened, revealed and put on the clipboard (through a fake xclip); a symbolic link
// put in its place is not followed; once removed it is revealed by its folder and its row deleted.
TEST_F(LanCommands, FileCommandsActOnReceivedFiles) {
  ASSERT_EQ(call("lan_start"), "ok null");
  auto svc = lan->service().value();
  // send_files picks its target by fingerprint, so the peer has to know this device first.
  ASSERT_TRUE(run(peer->add_manual_device(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc->local_addr()->port()))).ok());
  fs::path mine = home.path() / "mine.txt";
  std::ofstream(mine) << "my own file";
  fs::path photo = other.path() / "photo.jpg";
  std::ofstream(photo) << "jpeg";
  // Spawned rather than run: the send stays pending until the offer is answered below, by this
  // same thread.
  auto sending = asio::co_spawn(runtime.io(), peer->send_files(svc->fingerprint(), {photo.string()}), asio::use_future);
  auto offer = json::parse(sink->wait("lan://incoming", "photo.jpg"));
  ASSERT_EQ(call("lan_respond_incoming", {{"task", offer["taskId"]}, {"accept", true}}), "ok null");
  // A limited wait, so that a send that never ends fails the test here and get() cannot block on
  // it.
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(sending.get().ok());
  json row;
  // The sender can finish before the receiving side has its COMPLETED row, so the history is
  // polled for up to 300 times 100 ms, about 30 seconds.
  for (int i = 0; i < 300 && row.is_null(); ++i) {
    for (const auto& r : ok("lan_get_history"))
      if (r["direction"] == "receive" && r["state"] == "COMPLETED") row = r;
    if (row.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(row.is_null());
  const std::string photo_at = row["savePath"];
  ASSERT_TRUE(fs::is_regular_file(photo_at));

  FakeXclip xclip("");
  // The opener and the reveal call are given the resolved path, while the clipboard receives
  // savePath as it was recorded.
  const std::string photo_real = fs::canonical(photo_at).string();
  EXPECT_EQ(call("lan_open_path", {{"path", photo_at}}), "ok null");
  EXPECT_EQ(opener->opened, std::vector<std::string>{photo_real});
  EXPECT_EQ(call("lan_reveal_path", {{"path", photo_at}}), "ok null");
  EXPECT_EQ(desktop->revealed, std::vector<std::string>{photo_real});
  EXPECT_EQ(call("lan_copy_file_to_clipboard", {{"path", photo_at}}), "ok null");
  EXPECT_EQ(xclip.written(), "file://" + photo_at + "\n");

  fs::remove(photo_at);
  // The link now stands at a path the history knows as received, but leads to the user's own file.
  // A check of the recorded path alone would let it through.
  fs::create_symlink(mine, photo_at);
  for (const char* command : {"lan_open_path", "lan_copy_file_to_clipboard"})
    EXPECT_EQ(call(command, {{"path", photo_at}}), "error native.lanFileUnavailable") << command;
  EXPECT_EQ(opener->opened.size(), 1u);
  // Removes the link itself; its target stays, as the last line of the test checks.
  fs::remove(photo_at);
  EXPECT_EQ(call("lan_open_path", {{"path", photo_at}}), "error native.lanFileUnavailable");
  EXPECT_EQ(call("lan_reveal_path", {{"path", photo_at}}), "ok null");
  // With the file gone, reveal falls back to opening the folder that held it, so the call shows up
  // at the opener and not at the desktop.
  EXPECT_EQ(opener->opened.back(), fs::canonical(fs::path(photo_at).parent_path()).string());
  // A file that is already missing does not stop its row from being deleted.
  EXPECT_EQ(call("lan_delete_file", {{"id", row["id"]}, {"path", photo_at}}), "ok null");
  EXPECT_TRUE(ok("lan_get_history").empty());
  EXPECT_TRUE(fs::exists(mine));
}

// What the other device asks of this one reaches the page as events through the service's event
// forwarder, and the page's answers go back through the commands: a sync pull before pairing is refused
// without asking, then a pairing request, a text from the now paired device, and a sync pull declined
// once and then answered with a payload.
TEST_F(LanCommands, PeerRequestsArriveAsEvents) {
  ASSERT_EQ(call("lan_start"), "ok null");
  auto svc = lan->service().value();
  const std::string me = svc->fingerprint();
  const std::string them = peer->fingerprint();
  ASSERT_TRUE(run(peer->add_manual_device(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc->local_addr()->port()))).ok());
  auto spawn = [&](auto aw) { return asio::co_spawn(runtime.io(), std::move(aw), asio::use_future); };
  // A request event as the page reads it; its id.
  auto request_id = [&](const std::string& raw) {
    auto id = json::parse(raw)["requestId"].get<std::string>();
    // Compares the raw text, so the key order and the absence of further fields are checked too.
    EXPECT_EQ(raw, fmt::format(R"({{"requestId":"{}","peerAlias":"Peer","peerFingerprint":"{}"}})", id, them));
    return id;
  };

  // Can be run directly, since the refusal needs no answer from the page. The counts at the end
  // confirm that it raised no event.
  auto early = run(peer->sync_pull(me));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind, lan_service::ErrorKind::Rejected);

  // The pairing stays pending until lan_respond_pair below, so it must not block this thread.
  auto pairing = spawn(peer->pair(me));
  auto pair_id = request_id(sink->wait("lan://pair", them));
  EXPECT_EQ(call("lan_respond_pair", {{"request", pair_id}, {"accept", true}}), "ok null");
  ASSERT_EQ(pairing.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(pairing.get().ok());
  EXPECT_EQ(ok("lan_list_trusted")[0]["fingerprint"], them);

  auto texting = spawn(peer->send_text(me, "hello from Peer"));
  auto text = json::parse(sink->wait("lan://text", "hello from Peer"));
  ASSERT_EQ(texting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(texting.get().ok());
  EXPECT_EQ(text["direction"], "receive");
  EXPECT_EQ(text["peerAlias"], "Peer");
  EXPECT_EQ(text["peerFingerprint"], them);
  EXPECT_EQ(text["text"], "hello from Peer");
  EXPECT_EQ(text["savePath"], nullptr);
  auto conversation = ok("lan_get_conversation", {{"fingerprint", them}});
  ASSERT_EQ(conversation.size(), 1u);
  // The event and the stored conversation must name the same row, so the page can match one with
  // the other.
  EXPECT_EQ(conversation[0]["id"], text["id"]);

  const std::string payload = R"({"v":1,"subs":[]})";
  // Declines first, then accepts, to show that a declined request does not spoil the next one.
  for (const bool accept : {false, true}) {
    auto pulling = spawn(peer->sync_pull(me));
    // wait searches from the first event on, so the second round has to skip one match. With 0 it
    // would find the declined request again and answer an id that is already used up.
    auto sync_id = request_id(sink->wait("lan://sync", them, accept ? 1 : 0));
    EXPECT_EQ(call("lan_respond_sync", {{"request", sync_id}, {"accept", accept}, {"payload", accept ? payload : ""}}), "ok null");
    ASSERT_EQ(pulling.wait_for(30s), std::future_status::ready);
    auto pulled = pulling.get();
    ASSERT_EQ(pulled.ok(), accept);
    if (accept) EXPECT_EQ(pulled.value(), payload);
    else EXPECT_EQ(pulled.error().kind, lan_service::ErrorKind::Rejected);
  }
  // Two events for three pulls: the one before pairing never reached the page.
  EXPECT_EQ(sink->count("lan://sync"), 2u);
  EXPECT_EQ(sink->count("lan://pair"), 1u);
}

// Enters a network namespace of the test's own before the fixture starts its threads (they inherit it),
// with lan0 (192.168.77.23/24) and lan1 (192.168.77.50/24) on two links that lead nowhere, so that the
// scan's probes of every /24 neighbour stay inside it.
struct OwnNamespace {
  // Empty when the namespace is ready; otherwise the reason that SetUp gives for skipping.
  std::optional<std::string> why_not;
  OwnNamespace() {
    if (::geteuid() != 0) {
      why_not = "needs root for a network namespace of its own";
      return;
    }
    // Moves only the calling thread. Threads and child processes started from it later, such as
    // the ip commands below, begin in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      why_not = "cannot create a network namespace";
      return;
    }
    auto ip = [](std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      auto r = zv::run_command(args, 10s);
      return r.ok() && r->status.success();
    };
    // A new network namespace starts with its loopback interface down, and the fixture's services
    // are bound to 127.0.0.1.
    bool up = ip({"link", "set", "lo", "up"});
    // Each name becomes a veth pair, for example lan0 and lan0p. Both ends are brought up because
    // a veth link has no carrier until its partner is up. The && chain stops at the first command
    // that fails.
    for (const auto& [name, cidr] : {std::pair{"lan0", "192.168.77.23/24"}, std::pair{"lan1", "192.168.77.50/24"}})
      up = up && ip({"link", "add", name, "type", "veth", "peer", "name", std::string(name) + "p"}) &&
           ip({"addr", "add", cidr, "dev", name}) && ip({"link", "set", name, "up"}) &&
           ip({"link", "set", std::string(name) + "p", "up"});
    if (!up) why_not = "cannot set up the namespace's links";
  }
};

// The order of the bases matters: OwnNamespace is constructed first, so the runtime threads of
// LanCommands start inside the new namespace. The other way round they would stay in the host's
// network.
class LanScanCommand : protected OwnNamespace, public LanCommands {
 protected:
  void SetUp() override {
    // Returns before the fixture's SetUp, so neither service exists when the test is skipped.
    if (why_not) GTEST_SKIP() << *why_not;
    LanCommands::SetUp();
  }
};

// lan_scan_subnet through the dispatcher: a third device listening on lan1's address at the scan port
// is found and announced to the page.
TEST_F(LanScanCommand, ScanSubnetAnnouncesTheDeviceItFinds) {
  lan_service::LanConfig c;
  c.alias = "Shelf";
  c.data_dir = other.path() / "shelf";
  c.receive_dir = other.path();
  // The scan probes this one port, so a device on a port picked by the system would not be found.
  c.port = lan_service::scan::kScanPort;
  // With announcing switched off, only the scan can make this device known.
  c.discoverable = false;
  lan_service::ServiceOptions o;
  o.receiver.bind_address = asio::ip::make_address("192.168.77.50");
  auto shelf = lan_service::LanService::create(c, runtime.io().get_executor(), o).value();
  ASSERT_TRUE(run(shelf->start()).ok());

  ASSERT_EQ(call("lan_start"), "ok null");
  EXPECT_EQ(call("lan_scan_subnet"), "ok null");
  auto devices = sink->wait("lan://devices", shelf->fingerprint());
  // Searches the raw event, whose keys come in the order they were sent, alias first; the parsed
  // card of the manual device above shows them sorted. Only a part is compared because the event
  // may list other devices too.
  EXPECT_NE(devices.find(fmt::format(R"({{"alias":"Shelf","fingerprint":"{}","address":"192.168.77.50","port":53317,"deviceType":"desktop","trusted":false}})",
                                     shelf->fingerprint())),
            std::string::npos)
      << devices;
  // The fixture does not know this service, so the test has to stop it itself.
  run(shelf->stop());
}

// Answers to requests: unknown ids fail, and an accepting answer's folder is checked like the save
// directory before the request is taken, so a bad folder can be corrected.
TEST_F(LanCommands, AnswersAndTheirFolder) {
  // The id is unknown as well, yet the folder error is the one reported, which shows that the
  // folder is checked first.
  EXPECT_EQ(call("lan_respond_incoming", {{"task", "t"}, {"accept", true}, {"dir", "relative/dir"}}),
            "error native.lanSaveDirectoryFailed");
  EXPECT_EQ(call("lan_respond_incoming", {{"task", "t"}, {"accept", true}, {"dir", "/no/such/dir"}}),
            "error native.lanSaveDirectoryFailed");
  EXPECT_EQ(call("lan_respond_incoming", {{"task", "t"}, {"accept", true}}), "error native.lanError");
  // A declining answer does not look at the folder, so the unknown id is what fails.
  EXPECT_EQ(call("lan_respond_incoming", {{"task", "t"}, {"accept", false}, {"dir", "relative"}}), "error native.lanError");
  EXPECT_EQ(call("lan_respond_pair", {{"request", "r"}, {"accept", true}}), "error native.lanError");
  EXPECT_EQ(call("lan_respond_sync", {{"request", "r"}, {"accept", false}, {"payload", ""}}), "error native.lanError");
  EXPECT_EQ(call("lan_respond_sync", {{"request", "r"}, {"accept", false}}),
            "error invalid args `payload` for command `lan_respond_sync`: command lan_respond_sync missing required key payload");

  // A real offer from the peer, answered into a folder of the user's choice.
  ASSERT_EQ(call("lan_start"), "ok null");
  auto svc = lan->service().value();
  auto added = run(peer->add_manual_device(boost::asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc->local_addr()->port())));
  ASSERT_TRUE(added.ok());
  fs::path file = other.path() / "photo.jpg";
  std::ofstream(file) << "jpeg";
  auto sending = asio::co_spawn(runtime.io(), peer->send_files(svc->fingerprint(), {file.string()}), asio::use_future);
  auto offer = json::parse(sink->wait("lan://incoming", "photo.jpg"));
  EXPECT_EQ(offer.dump(), fmt::format(R"({{"files":[{{"name":"photo.jpg","size":4}}],"peerAlias":"Peer","taskId":{},"text":null,"totalSize":4}})",
                                      offer["taskId"].dump()));
  const std::string task = offer["taskId"];
  // The refusal must leave the offer open: the same task id is accepted a few lines below.
  EXPECT_EQ(call("lan_respond_incoming", {{"task", task}, {"accept", true}, {"dir", "/no/such/dir"}}),
            "error native.lanSaveDirectoryFailed");
  // The folder has to exist beforehand, since a missing one was just refused.
  fs::create_directories(home.path() / "chosen");
  EXPECT_EQ(call("lan_respond_incoming", {{"task", task}, {"accept", true}, {"dir", (home.path() / "chosen").string()}}),
            "ok null");
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sending.get().ok());
  EXPECT_TRUE(fs::exists(home.path() / "chosen" / "photo.jpg"));
  // The offer was used up by the first accepted answer, so a second one finds nothing.
  EXPECT_EQ(call("lan_respond_incoming", {{"task", task}, {"accept", true}}), "error native.lanError");
}

// Settings: the alias is trimmed for the service and the card while the answer repeats it as sent;
// a bad folder changes nothing; dialogs answer, cancel and lose their answer.
TEST_F(LanCommands, SettingsAndDialogs) {
  auto view = ok("lan_get_settings");
  // The expected text is parsed and dumped as well, so both sides have their keys in the same
  // order.
  EXPECT_EQ(view.dump(), json::parse(fmt::format(R"({{"acceptIncoming":true,"alias":"Desk","autoAcceptTrusted":false,"defaultSaveDir":"{}","discoverable":false,"maxConcurrent":2}})",
                                                 (home.path() / "Downloads").string())).dump());
  json settings = {{"alias", "  Laptop  "}, {"discoverable", false}, {"acceptIncoming", true},
                   {"autoAcceptTrusted", true}, {"defaultSaveDir", (home.path() / "Downloads").string() + "/"},
                   {"maxConcurrent", 0u}};
  auto updated = ok("lan_update_settings", {{"settings", settings}});
  EXPECT_EQ(updated["alias"], "  Laptop  ");
  // The 0 that was sent is raised to 1, the smallest number of transfers at once.
  EXPECT_EQ(updated["maxConcurrent"], 1);
  EXPECT_EQ(ok("lan_get_settings")["alias"], "Laptop");
  EXPECT_EQ(ok("lan_get_local_device")["alias"], "Laptop");
  EXPECT_EQ(ok("lan_get_settings")["autoAcceptTrusted"], true);

  // One character over the limit of 64, and an alias of only an ideographic and a plain space,
  // which is empty once trimmed.
  for (const auto& alias : {std::string(65, 'a'), std::string("\u3000 ")}) {
    settings["alias"] = alias;
    EXPECT_EQ(call("lan_update_settings", {{"settings", settings}}), "error native.lanError");
  }
  settings["alias"] = std::string(64 * 3, '\0');
  std::string chinese;
  // 64 characters of three bytes each make 192 bytes. That this is accepted shows that the limit
  // counts characters and not bytes.
  for (int i = 0; i < 64; ++i) chinese += "中";
  settings["alias"] = chinese;
  EXPECT_EQ(call("lan_update_settings", {{"settings", settings}}).rfind("ok ", 0), 0u);
  settings["defaultSaveDir"] = "";
  EXPECT_EQ(call("lan_update_settings", {{"settings", settings}}), "error native.lanSaveDirectoryFailed");
  // The settings are replaced as a whole, so a missing field is an error and does not mean "leave
  // as it is".
  settings.erase("maxConcurrent");
  EXPECT_NE(call("lan_update_settings", {{"settings", settings}}).find("missing field `maxConcurrent`"), std::string::npos);

  desktop->files = std::vector<std::string>{"/a/b.txt", "file:///c%20d.txt", "https://example.invalid/x"};
  // The plain path passes unchanged, the file URI is decoded, and the https address is dropped.
  EXPECT_EQ(call("lan_pick_files"), R"(ok ["/a/b.txt","/c d.txt"])");
  desktop->files.reset();
  // A cancelled file dialog reads as no files, not as an error.
  EXPECT_EQ(call("lan_pick_files"), "ok []");
  desktop->folder.reset();
  EXPECT_EQ(call("lan_pick_save_directory"), "ok null");
  fs::create_directories(home.path() / "real");
  fs::create_symlink(home.path() / "real", home.path() / "link");
  desktop->folder = (home.path() / "link").string();
  // The chosen link is resolved before it is answered and stored, so a later change of the link
  // does not move the save directory.
  EXPECT_EQ(call("lan_pick_save_directory"), "ok " + json(fs::canonical(home.path() / "real").string()).dump());
  EXPECT_EQ(lan->config().receive_dir, fs::canonical(home.path() / "real"));
  desktop->folder = "relative";
  EXPECT_EQ(call("lan_pick_save_directory"), "error native.lanSaveDirectoryFailed");
  desktop->drop = true;
  // A lost answer must not look like a cancel, which would give "ok []" here and "ok null" for the
  // folder.
  EXPECT_EQ(call("lan_pick_files"), "error native.lanError");
  EXPECT_EQ(call("lan_pick_save_directory"), "error native.lanSaveDirectoryFailed");
}

// The clipboard through a fake xclip found on PATH: what it prints becomes the file list, a missing
// list is empty, and other failures (and a missing program) are reported.
TEST(LanClipboard, FakeXclipOnPath) {
  zv::TempDir bin("zv-xclip");
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Replaces the script under the same name, so each case changes what the next xclip call does.
  auto fake = [&](const std::string& body) {
    fs::path p = bin.path() / "xclip";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  };
  ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
  struct Case {
    const char* script;
    std::string want;
  };
  // The doubled %% becomes one % in the shell's printf, so the first script prints a%20b.txt. That
  // case covers a CR before the newline, blank lines, a plain path, and a duplicate that must be
  // kept. In the second, the exit status is 1 but the message says that no file list is offered,
  // so it counts as empty. A display error with the same status stays an error.
  const Case cases[] = {
      {"printf 'file:///home/u/a%%20b.txt\\r\\nfile:///x/%%E4%%B8%%AD\\n\\n   \\n/plain/path\\nfile:///home/u/a%%20b.txt\\n'",
       R"(ok ["/home/u/a b.txt","/x/中","/plain/path","/home/u/a b.txt"])"},
      {"echo 'Error: target text/uri-list not available' >&2; exit 1", "ok []"},
      {"echo \"Error: Can't open display: :99\" >&2; exit 1", "error xclip: Error: Can't open display: :99"},
      {"kill -9 $$", "error xclip was ended by signal 9"},
  };
  for (const auto& c : cases) {
    fake(c.script);
    auto r = zv::lan::clipboard_files();
    std::string got = r ? "ok " + json(*r).dump() : "error " + r.error();
    EXPECT_EQ(got, c.want) << c.script;
  }
  // Records what xclip is fed and the arguments it is called with, in files beside the script.
  fake("cat > \"$(dirname \"$0\")/stdin.txt\"; echo \"$@\" > \"$(dirname \"$0\")/args.txt\"");
  EXPECT_TRUE(zv::lan::copy_file_clipboard("/home/u/a b.txt").ok());
  std::ifstream in(bin.path() / "stdin.txt");
  std::string written((std::istreambuf_iterator<char>(in)), {});
  // The path is written as it is, with its space not percent-encoded, and the line ends in a
  // newline.
  EXPECT_EQ(written, "file:///home/u/a b.txt\n");
  std::ifstream args(bin.path() / "args.txt");
  std::string argv((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(argv, "-selection clipboard -t text/uri-list\n");
  fake("exit 1");
  auto failed = zv::lan::copy_file_clipboard("/x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "xclip failed with exit status 1");

  ::setenv("PATH", bin.path().string().c_str(), 1);
  // PATH now holds only this directory, so removing the fake leaves no xclip to be found, even on
  // a machine that has the real one.
  fs::remove(bin.path() / "xclip");
  auto missing = zv::lan::clipboard_files();
  ::setenv("PATH", saved_path.c_str(), 1);
  // PATH is already restored here, because a failed ASSERT leaves the function at once.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(LanHelpers, Rules) {
  // Broken escapes stay as they are: too short (%4, a%), not hexadecimal (%zz), or with a sign
  // (%+5), which a lenient number parser would take. A plus is not a space. %FF alone is not valid
  // UTF-8 and becomes the replacement character, the bytes EF BF BD.
  const std::pair<const char*, const char*> decoded[] = {
      {"%41%4a", "AJ"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%+5", "%+5"}, {"a%", "a%"}, {"a+b", "a+b"},
      {"%E4%B8%AD", "中"}, {"%FF", "\xEF\xBF\xBD"}, {"%20x", " x"}};
  for (const auto& [in, want] : decoded) EXPECT_EQ(zv::lan::percent_decode(in), want) << in;
  // Checks the size because %00 gives a real NUL byte, and a comparison with a C string literal
  // would see only an empty text.
  EXPECT_EQ(zv::lan::percent_decode("%00").size(), 1u);
  // The ideographic space U+3000 is trimmed like an ordinary one, and lines that are empty or only
  // a CR disappear.
  EXPECT_EQ(zv::lan::parse_lines(" a \r\n\n\u3000b\u3000\n"), (std::vector<std::string>{"a", "b"}));

  zv::TempDir dir("zv-power");
  using lan_service::protocol::DeviceType;
  // BAT0 and CMB1 mark a laptop, while AC alone does not. The names are case-sensitive, so bat0
  // does not count.
  const std::pair<std::vector<std::string>, DeviceType> machines[] = {
      {{"AC", "BAT0"}, DeviceType::Laptop}, {{"CMB1"}, DeviceType::Laptop}, {{"AC"}, DeviceType::Desktop},
      {{"bat0"}, DeviceType::Desktop},      {{}, DeviceType::Desktop}};
  int n = 0;
  for (const auto& [entries, want] : machines) {
    // A new directory for each machine, so the entries of one cannot change the verdict on the
    // next.
    fs::path d = dir.path() / std::to_string(n++);
    fs::create_directories(d);
    for (const auto& e : entries) fs::create_directories(d / e);
    EXPECT_EQ(zv::lan::detect_device_type(d), want);
  }
  EXPECT_EQ(zv::lan::detect_device_type(dir.path() / "absent"), DeviceType::Desktop);

  EXPECT_EQ(zv::lan::default_alias("studio.local"), "studio");
  // The trailing space keeps the text from ending in ".local", so nothing is cut and only the
  // spaces go. This pins the order: suffix first, then trimming.
  EXPECT_EQ(zv::lan::default_alias("  box.local.local "), "box.local.local");
  // Nothing is left after the suffix is cut, so the fixed fallback name is used.
  EXPECT_EQ(zv::lan::default_alias(".local"), "Zorvantel");
  EXPECT_EQ(zv::lan::default_alias("Studio.LOCAL"), "Studio.LOCAL");

  using lan_service::ErrorKind;
  // The first four kinds have a message of their own; the other four share the general one. The
  // error's own text "x" does not reach the result.
  const std::pair<ErrorKind, const char*> keys[] = {
      {ErrorKind::Rejected, "native.lanRejected"},          {ErrorKind::InvalidText, "native.lanInvalidText"},
      {ErrorKind::TextUnsupported, "native.lanTextUnsupported"}, {ErrorKind::Unimplemented, "native.lanNotImplemented"},
      {ErrorKind::Sqlite, "native.lanError"},               {ErrorKind::Http, "native.lanError"},
      {ErrorKind::Untrusted, "native.lanError"},            {ErrorKind::Canceled, "native.lanError"}};
  for (const auto& [kind, key] : keys) EXPECT_EQ(zv::lan::map_err(lan_service::LanError{kind, "x", {}}), key);
}
