// Interop: a reference LocalSend v2 peer written from the published protocol text alone (Python's
// standard library, reference_peer.py) talks to our receiver over mutual TLS: info, register and
// prepare-upload (which the test approves as the user would), then cancel; and the receiver's
// framework answers to its refused probes carry the exact texts. In its transfer scenario the same
// peer sends several files (two with one name, one resumed by offset, one with a wrong digest),
// cancels a session, sends a text twice and once changed, and asks for sync before and after pairing,
// while the test answers for the user.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "lan-service/src/tls.hpp"
#include "lan-service/src/transport.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;

bool have(const char* program) {
  auto r = zv::run_command({"/bin/sh", "-c", std::string("command -v ") + program}, 5s);
  return r.ok() && r->status.success();
}

TEST(LanReferencePeer, TalksToOurReceiverOverMutualTls) {
  if (!have("python3") || !have("openssl")) GTEST_SKIP() << "python3 and openssl are needed for the reference peer";
  zv::TempDir dir("zv-lan-interop");
  lan_test::Loop loop;
  lan_test::Events events;
  auto store = storage::Storage::open(dir.path() / "db.sqlite3").value();
  auto approver = std::make_shared<InteractiveApprover>(events.sink(), store, true, false, dir.path());
  auto identity = tls::load_or_create(dir.path()).value();
  protocol::DeviceInfo local{"Zorvantel Desk", "2.0", {}, protocol::DeviceType::Desktop, identity.fingerprint, 53317,
                             protocol::TransportProtocol::Https, false};
  std::mutex mu;
  std::vector<transport::Discovered> seen;
  transport::AppState state;
  state.policy = approver;
  state.sessions = std::make_shared<transport::SessionTable>();
  state.local_info = std::make_shared<protocol::DeviceInfo>(local);
  state.discovered = [&](transport::Discovered d) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(d));
  };
  transport::ReceiverOptions opt;
  opt.bind_address = boost::asio::ip::make_address("127.0.0.1");
  auto receiver =
      transport::Receiver::start_with_messages(loop.ex(), 0, tls::server_context(identity).value(), state, opt).value();

  // The user accepts the one upload request the peer makes.
  std::thread user([&] {
    auto ev = events.wait(0, 30s);
    if (ev) (void)approver->respond_incoming(std::get<IncomingEvent>(*ev).task_id, true, std::nullopt);
  });
  auto run = zv::run_command({"python3", ZV_REFERENCE_PEER, "--host", "127.0.0.1", "--port",
                              std::to_string(receiver->local_endpoint().port()), "--workdir", dir.path().string()},
                             90s);
  user.join();
  loop.run(receiver->shutdown());
  ASSERT_TRUE(run.ok()) << run.error();
  auto report = zv::parse_json(run->out);
  ASSERT_TRUE(report.ok()) << run->out << run->err;
  const auto& r = report.value();
  EXPECT_TRUE(run->status.success()) << "peer failures: " << r["failures"].dump() << "\n" << run->err;

  // Our side as the peer saw it: the announced fingerprint is our certificate's hash.
  EXPECT_EQ(r["serverFingerprint"], identity.fingerprint);
  EXPECT_EQ(r["info"].dump(), zv::parse_json(write_json(local)).value().dump());
  EXPECT_EQ(r["register"]["alias"], "Zorvantel Desk");
  EXPECT_EQ(r["cancelStatus"], 200);

  // The peer as our side saw it: its certificate's fingerprint, not the one its body claimed.
  {
    std::lock_guard lock(mu);
    ASSERT_GE(seen.size(), 2u);  // register and prepare-upload
    for (const auto& d : seen) {
      EXPECT_EQ(d.device.fingerprint, r["fingerprint"].get<std::string>());
      EXPECT_EQ(d.device.device_type, protocol::DeviceType::Server);  // "headless"
      EXPECT_EQ(d.addr.port(), 53317);
    }
  }
  EXPECT_FALSE(store->is_trusted(r["fingerprint"].get<std::string>()).value());
  EXPECT_EQ(state.sessions->size(), 0u);  // cancelled

  struct Want {
    const char* name;
    int status;
    const char* body;
  } wants[] = {
      {"unknown route", 404, ""},
      {"wrong method", 405, ""},
      {"not json", 415, "Expected request with `Content-Type: application/json`"},
      {"too large", 413, "Failed to buffer the request body: length limit exceeded"},
      {"malformed", 400, "Failed to parse the request body as JSON: alias: EOF while parsing a value at line 1 column 10"},
      {"missing field", 422,
       "Failed to deserialize the JSON body into the target type: info: missing field `fingerprint` at line 1 column 41"},
  };
  ASSERT_EQ(r["probes"].size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const auto& p = r["probes"][i];
    EXPECT_EQ(p["name"], wants[i].name);
    EXPECT_EQ(p["status"], wants[i].status) << wants[i].name << ": " << p["body"];
    EXPECT_EQ(p["body"], wants[i].body) << wants[i].name;
    if (wants[i].body[0] != '\0') {
      EXPECT_EQ(p["contentType"], "text/plain; charset=utf-8") << wants[i].name;
    }
  }
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LanReferencePeer, TransfersFilesTextsPairingAndSync) {
  if (!have("python3") || !have("openssl")) GTEST_SKIP() << "python3 and openssl are needed for the reference peer";
  zv::TempDir dir("zv-lan-interop-transfer");
  const auto recv = dir.path() / "received";
  std::filesystem::create_directories(recv);
  // The user's own file of the same name as one the peer sends: it must survive untouched.
  std::ofstream(recv / "notes.txt") << "the user's own notes\n";
  lan_test::Loop loop;
  lan_test::Events events;
  auto store = storage::Storage::open(dir.path() / "db.sqlite3").value();
  auto approver = std::make_shared<InteractiveApprover>(events.sink(), store, true, false, recv);
  auto identity = tls::load_or_create(dir.path()).value();
  protocol::DeviceInfo local{"Zorvantel Desk", "2.0", {}, protocol::DeviceType::Desktop, identity.fingerprint, 53317,
                             protocol::TransportProtocol::Https, false};
  std::mutex mu;
  std::vector<transport::TransferUpdate> updates;
  transport::AppState state;
  state.policy = approver;
  state.sessions = std::make_shared<transport::SessionTable>();
  state.local_info = std::make_shared<protocol::DeviceInfo>(local);
  state.updates = [&](transport::TransferUpdate u) {
    std::lock_guard lock(mu);
    updates.push_back(std::move(u));
  };
  state.messages = std::make_shared<messages::TextInbox>(store, approver, events.sink());
  transport::ReceiverOptions opt;
  opt.bind_address = boost::asio::ip::make_address("127.0.0.1");
  auto receiver =
      transport::Receiver::start_with_messages(loop.ex(), 0, tls::server_context(identity).value(), state, opt).value();

  // The user accepts every offer, text and pairing, and answers sync with a payload.
  std::atomic<bool> done{false};
  std::size_t texts_announced = 0, syncs_asked = 0;
  std::thread user([&] {
    for (std::size_t i = 0; !done; ++i) {
      std::optional<LanEvent> ev;
      while (!done && !(ev = events.wait(i, 200ms))) {
      }
      if (!ev) break;
      if (auto* in = std::get_if<IncomingEvent>(&*ev)) (void)approver->respond_incoming(in->task_id, true, std::nullopt);
      if (auto* pr = std::get_if<PairRequestEvent>(&*ev)) (void)approver->respond_pair(pr->request_id, true);
      if (auto* sy = std::get_if<SyncRequestEvent>(&*ev)) {
        ++syncs_asked;
        (void)approver->respond_sync(sy->request_id, std::string(R"({"subscriptions":["a"]})"));
      }
      if (std::holds_alternative<TextEvent>(*ev)) ++texts_announced;
    }
  });
  auto run = zv::run_command({"python3", ZV_REFERENCE_PEER, "--scenario", "transfer", "--host", "127.0.0.1", "--port",
                              std::to_string(receiver->local_endpoint().port()), "--workdir", dir.path().string()},
                             120s);
  done = true;
  user.join();
  loop.run(receiver->shutdown());
  ASSERT_TRUE(run.ok()) << run.error();
  auto report = zv::parse_json(run->out);
  ASSERT_TRUE(report.ok()) << run->out << run->err;
  const auto& r = report.value();
  EXPECT_TRUE(run->status.success()) << "peer failures: " << r["failures"].dump() << "\n" << run->err;
  const auto& steps = r["steps"];
  const std::string peer_fp = r["fingerprint"].get<std::string>();

  struct Want {
    const char* step;
    int status;
    const char* body;  // JSON text; "" for none
  } wants[] = {
      {"upload a", 200, R"({"received":11})"},
      {"upload s1", 200, R"({"received":11})"},
      {"upload s2", 200, R"({"received":11})"},
      {"big first half", 409, R"({"received":153600})"},  // not taken as delivered
      {"big offset", 200, R"({"received":153600})"},
      {"big without offset", 409, R"({"received":153600})"},
      {"big rest", 200, R"({"received":307200})"},
      {"bad digest", 422, R"({"received":21})"},
      {"after completion", 409, ""},  // the last file ended: the session is gone
      {"cancel", 200, ""},
      {"upload after cancel", 409, ""},
      {"text", 200, ""},
      {"text again", 200, ""},
      {"text changed", 409, ""},
      {"sync unpaired", 403, ""},
      {"sync paired", 200, R"({"payload":"{\"subscriptions\":[\"a\"]}"})"},
  };
  for (const auto& w : wants) {
    ASSERT_TRUE(steps.contains(w.step)) << w.step;
    const auto& got = steps[w.step];
    EXPECT_EQ(got[0], w.status) << w.step << ": " << got.dump();
    EXPECT_EQ(got[1].is_null() ? std::string() : got[1].dump(), w.body) << w.step;
  }
  EXPECT_EQ(steps["pair"][0], 200);
  EXPECT_EQ(steps["pair"][1]["fingerprint"], identity.fingerprint);

  // On disk: every good file once, nothing replaced, the two same-named files apart, no partial
  // files left of finished transfers.
  EXPECT_EQ(slurp(recv / "notes.txt"), "the user's own notes\n");
  EXPECT_EQ(slurp(recv / "notes (1).txt"), "first file\n");
  std::set<std::string> same{slurp(recv / "same.txt"), slurp(recv / "same (1).txt")};
  EXPECT_EQ(same, (std::set<std::string>{"one of two\n", "two of two\n"}));
  std::string big = slurp(recv / "big.bin");
  ASSERT_EQ(big.size(), 300u * 1024);
  bool pattern = true;
  for (std::size_t i = 0; i < big.size(); ++i) pattern = pattern && static_cast<unsigned char>(big[i]) == (i * 7 + 3) % 251;
  EXPECT_TRUE(pattern);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(recv)) {
    ++entries;
    EXPECT_FALSE(e.path().string().ends_with(".zorvantel-part")) << e.path();
  }
  EXPECT_EQ(entries, 5u);  // the user's notes and the four files received

  // The store: one text, from the certificate's fingerprint; the peer is trusted after pairing.
  auto history = store->list_conversation(peer_fp, 10).value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, std::optional<std::string>("hello 你好"));
  EXPECT_TRUE(store->is_trusted(peer_fp).value());
  EXPECT_EQ(texts_announced, 1u);
  EXPECT_EQ(syncs_asked, 1u);  // the unpaired sync never reached the user

  // Updates: four completed, one failed, each after its own start.
  std::lock_guard lock(mu);
  std::map<std::string, transfer::TransferState> ended;
  std::set<std::string> started;
  for (const auto& u : updates) {
    if (auto* t = std::get_if<transport::TaskUpdate>(&u)) started.insert(t->task.id);
    if (auto* f = std::get_if<transport::FinishedUpdate>(&u)) {
      EXPECT_TRUE(started.contains(f->task.id));
      EXPECT_EQ(f->task.peer_fingerprint, peer_fp);
      ended[f->task.file_name] = f->task.state;
      if (f->task.file_name == "big.bin") {
        EXPECT_EQ(f->task.save_path, std::optional<std::string>((recv / "big.bin").string()));
      }
    }
  }
  EXPECT_EQ(ended.size(), 4u);  // same.txt twice under one key
  EXPECT_EQ(ended["notes.txt"], transfer::TransferState::Completed);
  EXPECT_EQ(ended["big.bin"], transfer::TransferState::Completed);
  EXPECT_EQ(ended["same.txt"], transfer::TransferState::Completed);
  EXPECT_EQ(ended["bad.txt"], transfer::TransferState::Failed);
}

}  // namespace
