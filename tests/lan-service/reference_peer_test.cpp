// Interop: a reference LocalSend v2 peer written from the published protocol text alone (Python's
// standard library, reference_peer.py) talks to our receiver over mutual TLS: info, register and
// prepare-upload (which the test approves as the user would), then cancel; and the receiver's
// framework answers to its refused probes carry the exact texts.
#include <gtest/gtest.h>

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

}  // namespace
