// The receiver over mutual TLS on the loopback interface (Parts 12.102, 12.104, 12.106): the info and
// register routes, the framework's answers with their exact texts, fingerprint pinning in the peer
// client, prepare-upload with approval, the bounded session table, and how waiting requests end when
// the peer hangs up or the receiver stops.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "lan-service/src/tls.hpp"
#include "lan-service/src/transport.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

const tls::Identity& server_id() {
  static tls::Identity id = tls::generate().value();
  return id;
}
const tls::Identity& client_id() {
  static tls::Identity id = tls::generate().value();
  return id;
}

std::string peer_json(const char* fp = "claimed-by-body", bool with_port = false) {
  return fmt::format(R"({{"alias":"Ref","version":"2.0","deviceType":"mobile","fingerprint":"{}"{}}})", fp,
                     with_port ? R"(,"port":4000)" : "");
}

class LanReceiver : public ::testing::Test {
 protected:
  void start(bool use_tls = true, std::size_t max_sessions = 64) {
    store = storage::Storage::open(dir.path() / "db.sqlite3").value();
    ApprovalLimits limits;
    limits.approval = 10s;
    approver = std::make_shared<InteractiveApprover>(events.sink(), store, true, false, dir.path(), limits);
    local = protocol::DeviceInfo{"Zorvantel Desk", "2.0", {}, protocol::DeviceType::Desktop, server_id().fingerprint,
                                 53317, use_tls ? protocol::TransportProtocol::Https : protocol::TransportProtocol::Http,
                                 false};
    transport::AppState state;
    state.policy = approver;
    state.sessions = std::make_shared<transport::SessionTable>(max_sessions);
    state.local_info = std::make_shared<protocol::DeviceInfo>(local);
    state.discovered = [this](transport::Discovered d) {
      std::lock_guard lock(mu);
      discovered.push_back(std::move(d));
    };
    sessions = state.sessions;
    transport::ReceiverOptions opt;
    opt.bind_address = boost::asio::ip::make_address("127.0.0.1");
    opt.warn = [this](const std::string& w) {
      std::lock_guard lock(mu);
      warnings.push_back(w);
    };
    std::shared_ptr<boost::asio::ssl::context> ctx;
    if (use_tls) ctx = tls::server_context(server_id()).value();
    auto r = transport::Receiver::start_with_messages(loop.ex(), 0, ctx, state, opt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    receiver = r.value();
    endpoint = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), receiver->local_endpoint().port());
    tls_on = use_tls;
  }
  void TearDown() override {
    if (receiver) loop.run(receiver->shutdown());
  }

  tls::Client client(std::optional<std::string> expected = std::nullopt, bool with_identity = true) {
    return tls::client(tls_on, std::move(expected), with_identity ? &client_id() : nullptr).value();
  }
  LanResult<tls::HttpResponse> call(http::verb v, std::string target, std::string body = {},
                                    std::string type = "application/json") {
    return client(server_id().fingerprint).request_sync(endpoint, v, std::move(target), std::move(body), std::move(type), 10s);
  }
  std::string prepare_body(const std::string& files_json) {
    return R"({"info":)" + peer_json() + R"(,"files":)" + files_json + "}";
  }

  zv::TempDir dir{"zv-lan-recv"};
  lan_test::Loop loop;
  lan_test::Events events;
  std::shared_ptr<storage::Storage> store;
  std::shared_ptr<InteractiveApprover> approver;
  std::shared_ptr<transport::SessionTable> sessions;
  protocol::DeviceInfo local;
  std::shared_ptr<transport::Receiver> receiver;
  tcp::endpoint endpoint;
  bool tls_on = true;
  std::mutex mu;
  std::vector<transport::Discovered> discovered;
  std::vector<std::string> warnings;
};

TEST_F(LanReceiver, InfoAndRegisterOverMutualTls) {
  start();
  auto info = call(http::verb::get, "/api/localsend/v2/info");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->status, 200u);
  EXPECT_EQ(info->content_type, "application/json");
  EXPECT_EQ(info->body, write_json(local));

  auto reg = call(http::verb::post, "/api/localsend/v2/register", peer_json());
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->status, 200u);
  EXPECT_EQ(reg->body, write_json(local));
  std::lock_guard lock(mu);
  ASSERT_EQ(discovered.size(), 1u);
  // The fingerprint is the client certificate's, whatever the body claimed; no port means 53317.
  EXPECT_EQ(discovered[0].device.fingerprint, client_id().fingerprint);
  EXPECT_EQ(discovered[0].device.device_type, protocol::DeviceType::Phone);
  EXPECT_EQ(discovered[0].addr.port(), 53317);
  EXPECT_EQ(discovered[0].addr.address().to_string(), "127.0.0.1");
}

TEST_F(LanReceiver, FrameworkAnswersWithExactTexts) {
  start();
  struct Case {
    const char* name;
    http::verb verb;
    std::string target;
    std::string body;
    std::string type;
    unsigned status;
    std::string text;  // the whole body; "*" suffix: a prefix
  };
  const std::string big(2097153, ' ');
  const std::string big_message(524289, ' ');
  const Case cases[] = {
      {"HEAD on the GET route", http::verb::head, "/api/localsend/v2/info", "", "", 200, ""},
      {"unknown path", http::verb::get, "/api/localsend/v2/nothing", "", "", 404, ""},
      {"GET on a POST route", http::verb::get, "/api/localsend/v2/register", "", "", 405, ""},
      {"POST on the GET route", http::verb::post, "/api/localsend/v2/info", "{}", "application/json", 405, ""},
      {"no JSON type", http::verb::post, "/api/localsend/v2/register", peer_json(), "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"register over 2 MiB", http::verb::post, "/api/localsend/v2/register", big, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"messages over 512 KiB", http::verb::post, "/api/zorvantel/v1/messages", big_message, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"malformed", http::verb::post, "/api/localsend/v2/register", "{", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"wrong shape", http::verb::post, "/api/localsend/v2/register", R"({"alias":"a"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `version` at line 1 column 13"},
      {"nested path", http::verb::post, "/api/localsend/v2/prepare-upload",
       R"({"info":{"version":"2","fingerprint":"f"},"files":{}})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: info: missing field `alias` at line 1 column 41"},
      {"bad protocol", http::verb::post, "/api/localsend/v2/register",
       R"({"alias":"a","version":"2","fingerprint":"f","protocol":"ftp"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: protocol: unknown variant `ftp`, expected `http` or `https`*"},
      {"+json with charset", http::verb::post, "/api/localsend/v2/register", peer_json(),
       "Application/Vnd.Peer+JSON; charset=utf-8", 200, "*"},
      {"query without token", http::verb::post, "/api/zorvantel/v1/upload-offset?sessionId=s&fileId=f", "", "", 400,
       "Failed to deserialize query string: missing field `token`"},
      {"unknown session", http::verb::post, "/api/localsend/v2/upload?sessionId=s&fileId=f&token=t", "abc",
       "application/octet-stream", 409, ""},
      {"cancel unknown", http::verb::post, "/api/localsend/v2/cancel?sessionId=nope", "", "", 200, ""},
      {"cancel without id", http::verb::post, "/api/localsend/v2/cancel", "", "", 400,
       "Failed to deserialize query string: missing field `sessionId`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.verb, c.target, c.body, c.type);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(r->body.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << c.name;
    } else {
      EXPECT_EQ(r->body, c.text) << c.name;
    }
    if (!c.text.empty() && c.status != 200) {
      EXPECT_EQ(r->content_type, "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST_F(LanReceiver, ClientPinsTheServerFingerprint) {
  start();
  auto pinned = client(server_id().fingerprint).request_sync(endpoint, http::verb::get, "/api/localsend/v2/info");
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->status, 200u);
  auto any = client(std::nullopt).request_sync(endpoint, http::verb::get, "/api/localsend/v2/info");
  ASSERT_TRUE(any.ok());  // the two look-ups that learn a fingerprint accept any certificate
  std::string upper = server_id().fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong : {upper, client_id().fingerprint}) {
    auto r = client(wrong).request_sync(endpoint, http::verb::get, "/api/localsend/v2/info");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Http);
    EXPECT_NE(r.error().text().find("对端证书指纹不匹配"), std::string::npos) << r.error().text();
  }
}

TEST_F(LanReceiver, ClientWithoutCertificateGetsNoAnswer) {
  start();
  auto r = client(server_id().fingerprint, false).request_sync(endpoint, http::verb::get, "/api/localsend/v2/info",
                                                              {}, "application/json", 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Http);
}

TEST_F(LanReceiver, PlainHttpRegisterNotesNoPeer) {
  start(false);
  auto r = call(http::verb::post, "/api/localsend/v2/register", peer_json());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(discovered.empty());
}

TEST_F(LanReceiver, PrepareUploadAfterApprovalThenOffsetAndCancel) {
  start();
  auto reply = std::async(std::launch::async, [&] {
    return call(http::verb::post, "/api/localsend/v2/prepare-upload",
                prepare_body(R"({"f1":{"id":"f1","fileName":" photo.jpg ","size":1000,"fileType":"image/jpeg"}})"));
  });
  auto ev = events.wait(0);
  ASSERT_TRUE(ev);
  const auto& in = std::get<IncomingEvent>(*ev);
  EXPECT_EQ(in.total_size, 1000u);
  ASSERT_TRUE(approver->respond_incoming(in.task_id, true, std::nullopt).ok());
  auto r = reply.get();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200u) << r->body;
  auto resp = read_prepare_upload_response(r->body);
  ASSERT_TRUE(json_read::ok(resp));
  const auto& pr = std::get<0>(resp);
  EXPECT_EQ(pr.session_id, in.task_id);
  ASSERT_EQ(pr.files.size(), 1u);
  const std::string token = pr.files.at("f1");
  {
    std::lock_guard lock(sessions->mu);
    const auto& s = sessions->map.at(pr.session_id);
    EXPECT_EQ(s.peer_fingerprint, client_id().fingerprint);
    EXPECT_EQ(s.dir, dir.path());
  }
  EXPECT_FALSE(store->is_trusted(client_id().fingerprint).value());  // accepting is not pairing

  std::string q = "?sessionId=" + pr.session_id + "&fileId=f1&token=" + token;
  auto offset = call(http::verb::post, "/api/zorvantel/v1/upload-offset" + q + "&offset=77");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(offset->body, R"({"received":0})");
  std::ofstream(dir.path() / "photo.jpg.zorvantel-part") << std::string(1000, 'x');
  offset = call(http::verb::post, "/api/zorvantel/v1/upload-offset" + q);
  EXPECT_EQ(offset->body, R"({"received":1000})");
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/upload-offset?sessionId=" + pr.session_id + "&fileId=f1&token=x")->status,
            403u);
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/upload-offset?sessionId=" + pr.session_id + "&fileId=zz&token=" + token)->status,
            403u);
  EXPECT_EQ(call(http::verb::post, "/api/localsend/v2/cancel?sessionId=" + pr.session_id)->status, 200u);
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/upload-offset" + q)->status, 409u);
}

TEST_F(LanReceiver, PrepareUploadRefusals) {
  start();
  // A text MIME type: 400 before anyone is asked.
  auto text = call(http::verb::post, "/api/localsend/v2/prepare-upload",
                   prepare_body(R"({"m":{"id":"m","fileName":"a","size":1,"fileType":"application/vnd.zorvantel.text"}})"));
  EXPECT_EQ(text->status, 400u);
  EXPECT_EQ(events.size(), 0u);

  // Refused by the user: 403. A reserved name accepted by the user: 400 and no session.
  struct Case {
    const char* files;
    bool accept;
    unsigned status;
  } cases[] = {{R"({"a":{"id":"a","fileName":"ok.txt","size":1,"fileType":"t"}})", false, 403},
               {R"({"a":{"id":"a","fileName":"CON.txt","size":1,"fileType":"t"}})", true, 400},
               {R"({})", true, 200}};
  std::size_t index = 0;
  for (const auto& c : cases) {
    auto reply = std::async(std::launch::async,
                            [&] { return call(http::verb::post, "/api/localsend/v2/prepare-upload", prepare_body(c.files)); });
    auto ev = events.wait(index++);
    ASSERT_TRUE(ev);
    ASSERT_TRUE(approver->respond_incoming(std::get<IncomingEvent>(*ev).task_id, c.accept, std::nullopt).ok());
    auto r = reply.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.files;
    if (c.status == 200) {
      auto body = read_prepare_upload_response(r->body);
      ASSERT_TRUE(json_read::ok(body));
      EXPECT_TRUE(std::get<0>(body).files.empty());
    }
  }
  EXPECT_EQ(sessions->size(), 1u);  // only the empty offer's session
}

TEST_F(LanReceiver, SessionTableIsBounded) {
  start(true, 2);
  ASSERT_TRUE(store->upsert_trusted(client_id().fingerprint, "Ref", std::nullopt).ok());
  approver->set_auto_accept(true);
  std::string body = prepare_body(R"({"a":{"id":"a","fileName":"a.bin","size":1,"fileType":"t"}})");
  EXPECT_EQ(call(http::verb::post, "/api/localsend/v2/prepare-upload", body)->status, 200u);
  EXPECT_EQ(call(http::verb::post, "/api/localsend/v2/prepare-upload", body)->status, 200u);
  EXPECT_EQ(call(http::verb::post, "/api/localsend/v2/prepare-upload", body)->status, 429u);
  EXPECT_EQ(sessions->size(), 2u);
}

TEST_F(LanReceiver, PeerThatHangsUpAbandonsItsApproval) {
  start();
  auto c = client(server_id().fingerprint);
  // The client gives up after 2 s and closes; the receiver notices and drops the pending entry long
  // before the approval's own limit (10 s here).
  auto r = c.request_sync(endpoint, http::verb::post, "/api/localsend/v2/prepare-upload",
                          prepare_body(R"({"a":{"id":"a","fileName":"a.bin","size":1,"fileType":"t"}})"),
                          "application/json", 2s);
  EXPECT_FALSE(r.ok());
  auto ev = events.wait(0);
  ASSERT_TRUE(ev);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (approver->pending_approvals() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(approver->pending_approvals(), 0u);
  EXPECT_FALSE(approver->respond_incoming(std::get<IncomingEvent>(*ev).task_id, true, std::nullopt).ok());
  EXPECT_EQ(sessions->size(), 0u);
}

TEST_F(LanReceiver, StopCutsOffAWaitingRequestAfterTheGrace) {
  start();
  auto reply = std::async(std::launch::async, [&] {
    return call(http::verb::post, "/api/localsend/v2/prepare-upload",
                prepare_body(R"({"a":{"id":"a","fileName":"a.bin","size":1,"fileType":"t"}})"));
  });
  ASSERT_TRUE(events.wait(0));
  auto start_time = std::chrono::steady_clock::now();
  loop.run(receiver->shutdown());
  auto took = std::chrono::steady_clock::now() - start_time;
  receiver.reset();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s);
  EXPECT_FALSE(reply.get().ok());
  EXPECT_EQ(approver->pending_approvals(), 0u);
}

TEST_F(LanReceiver, PortInUseFailsTheStart) {
  start();
  transport::AppState state;
  state.policy = approver;
  std::string warned;
  transport::ReceiverOptions opt;
  opt.bind_address = boost::asio::ip::make_address("127.0.0.1");
  opt.warn = [&](const std::string& w) { warned = w; };
  auto second = transport::Receiver::start_with_messages(loop.ex(), endpoint.port(), nullptr, state, opt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "配置错误: LAN 接收端未能绑定监听地址");
  EXPECT_EQ(warned.rfind("LAN 接收端退出: ", 0), 0u) << warned;
}

}  // namespace
