// The receiver over mutual TLS on the loopback interface: the info and register routes, the
// framework's answers with their exact texts, fingerprint pinning in the peer client, prepare-upload
// with approval, the bounded session table, how waiting requests end when the peer hangs up or the
// receiver stops; file data (offsets, resume, digests, cancellation, names that replace nothing),
// texts, pairing and sync.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "lan-service/src/checksum.hpp"
#include "lan-service/src/tls.hpp"
#include "lan-service/src/transport.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Generated on the first call and kept for the whole test program, so the tests share one
// certificate and one fingerprint. start() puts the fingerprint into `local`, and call() pins the
// same value.
const tls::Identity& server_id() {
  static tls::Identity id = tls::generate().value();
  return id;
}
// A second identity, so its fingerprint differs from the receiver's and can serve as the wrong pin
// in ClientPinsTheServerFingerprint. client() hands out its address, so it must stay a static and
// not become a temporary.
const tls::Identity& client_id() {
  static tls::Identity id = tls::generate().value();
  return id;
}

// The default fingerprint is not one a certificate could have. A test that finds
// client_id().fingerprint on the receiver's side therefore knows it came from the TLS handshake
// and not from this body. Without `with_port` the port field is left out altogether. The doubled
// braces are fmt's escape for single ones.
std::string peer_json(const char* fp = "claimed-by-body", bool with_port = false) {
  return fmt::format(R"({{"alias":"Ref","version":"2.0","deviceType":"mobile","fingerprint":"{}"{}}})", fp,
                     with_port ? R"(,"port":4000)" : "");
}

// Runs one receiver on the loopback interface per test, with the parts it works on (store,
// approver, session table, cancel registry, text inbox) also held here, so a test can act as the
// user and look at state from the outside. A test calls start() first, since the other helpers
// need `store`, `endpoint` or `sessions`. The callbacks given to the receiver capture `this`,
// which is why TearDown() shuts it down before the members go.
class LanReceiver : public ::testing::Test {
 protected:
  // The ASSERT near the end leaves only this function when the receiver does not start. The test
  // body would go on with `receiver` null, and TearDown() then skips the shutdown.
  void start(bool use_tls = true, std::size_t max_sessions = 64, std::chrono::milliseconds text_limit = 10s) {
    store = storage::Storage::open(dir.path() / "db.sqlite3").value();
    ApprovalLimits limits;
    // Ten seconds is more than the timed tests need: a client that gives up after 2 s plus 3 s of
    // polling ends at 5 s, and the stop test allows 6 s. An approval that vanishes within those
    // times was therefore dropped and did not expire.
    limits.approval = 10s;
    limits.pair = 10s;
    limits.sync = 10s;
    // The approver gets the same store the tests hold, so a test changes what it decides by
    // writing to the trust list. Its questions go to `events`, from which the tests take the ids
    // they answer with.
    approver = std::make_shared<InteractiveApprover>(events.sink(), store, true, false, dir.path(), limits);
    // Port 53317 is only what the device info states; the socket is bound to another port below.
    // The info, register and pair tests compare whole bodies with write_json(local), so this value
    // and the one given to the receiver must stay equal.
    local = protocol::DeviceInfo{"Zorvantel Desk", "2.0", {}, protocol::DeviceType::Desktop, server_id().fingerprint,
                                 53317, use_tls ? protocol::TransportProtocol::Https : protocol::TransportProtocol::Http,
                                 false};
    transport::AppState state;
    state.policy = approver;
    state.sessions = std::make_shared<transport::SessionTable>(max_sessions);
    // A copy is taken here: changing `local` afterwards would not change what the receiver
    // answers, and the body comparisons would fail.
    state.local_info = std::make_shared<protocol::DeviceInfo>(local);
    // Runs while the test thread may be reading the list, hence the lock. A test that holds `mu`
    // blocks this callback, so it should take the lock only once its requests are done.
    state.discovered = [this](transport::Discovered d) {
      std::lock_guard lock(mu);
      discovered.push_back(std::move(d));
    };
    sessions = state.sessions;
    // The same registry object stays in the fixture, which lets a test cancel a running upload
    // through cancel_task() without a request.
    state.cancels = cancels;
    state.updates = [this](transport::TransferUpdate u) {
      std::lock_guard lock(mu);
      updates.push_back(std::move(u));
    };
    // Texts have a waiting limit of their own, apart from the approver's 10 s.
    // UnansweredTextIsRefusedAndLeavesNothing sets it to 300 ms to see it run out.
    inbox = std::make_shared<messages::TextInbox>(store, approver, events.sink(), text_limit);
    state.messages = inbox;
    transport::ReceiverOptions opt;
    opt.bind_address = boost::asio::ip::make_address("127.0.0.1");
    opt.warn = [this](const std::string& w) {
      std::lock_guard lock(mu);
      warnings.push_back(w);
    };
    std::shared_ptr<boost::asio::ssl::context> ctx;
    // With no context the receiver speaks plain HTTP, which is what start(false) asks for.
    if (use_tls) ctx = tls::server_context(server_id()).value();
    // Port 0 lets the kernel pick a free port, so test programs can run side by side. The real
    // number is read back from local_endpoint() below.
    auto r = transport::Receiver::start_with_messages(loop.ex(), 0, ctx, state, opt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    receiver = r.value();
    endpoint = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), receiver->local_endpoint().port());
    // client() reads this to choose between HTTPS and HTTP, so it has to follow what the receiver
    // was started with.
    tls_on = use_tls;
  }
  void TearDown() override {
    // `receiver` is null when start() failed or when a test already stopped it and reset the
    // pointer; shutting down is skipped then.
    if (receiver) loop.run(receiver->shutdown());
  }

  // Without an expected fingerprint the client takes whatever certificate the server shows. With
  // `with_identity` false it presents no certificate of its own, which the receiver does not
  // answer over TLS.
  tls::Client client(std::optional<std::string> expected = std::nullopt, bool with_identity = true) {
    return tls::client(tls_on, std::move(expected), with_identity ? &client_id() : nullptr).value();
  }
  // Blocks until the answer or 10 s. Where the answer depends on a decision by the user, a test
  // has to run this on another thread, or nobody would be left to give that decision. A new client
  // is made per call, with the receiver's fingerprint pinned.
  LanResult<tls::HttpResponse> call(http::verb v, std::string target, std::string body = {},
                                    std::string type = "application/json") {
    return client(server_id().fingerprint).request_sync(endpoint, v, std::move(target), std::move(body), std::move(type), 10s);
  }
  // `files_json` is pasted in unchanged and must be a complete JSON object, such as {} for an
  // empty offer.
  std::string prepare_body(const std::string& files_json) {
    return R"({"info":)" + peer_json() + R"(,"files":)" + files_json + "}";
  }

  // Members are destroyed from last to first, so the declaration order matters: the fixture lets
  // go of the receiver before the loop it runs on, and of the store before the directory that
  // holds its database.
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
  // Guards `discovered`, `warnings` and `updates`, which the receiver's callbacks append to. It is
  // not recursive: updates_of() takes it, so a caller must not hold it already.
  std::mutex mu;
  std::vector<transport::Discovered> discovered;
  std::vector<std::string> warnings;
  // Made together with the fixture because start() copies the pointer into the receiver's state;
  // replacing it later would leave the test and the receiver with different registries.
  std::shared_ptr<transport::CancelRegistry> cancels = transport::cancel_registry();
  std::vector<transport::TransferUpdate> updates;
  std::shared_ptr<messages::TextInbox> inbox;

  // A session accepted without asking (the peer is trusted and auto-accept is on); its id and tokens.
  protocol::PrepareUploadResponse prepared(const std::string& files_json) {
    (void)store->upsert_trusted(client_id().fingerprint, "Ref", std::nullopt);
    // Trust alone still leaves a question for the user, and so would auto-accept for an unknown
    // peer; both are set so that the call below returns without an event to answer.
    approver->set_auto_accept(true);
    auto r = call(http::verb::post, "/api/localsend/v2/prepare-upload", prepare_body(files_json));
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one. After a failure an empty response is returned, and query() then
    // throws at its lookup of the file.
    EXPECT_TRUE(r.ok() && r->status == 200u) << (r.ok() ? r->body : r.error().text());
    auto body = read_prepare_upload_response(r.ok() ? r->body : "");
    return json_read::ok(body) ? std::get<0>(body) : protocol::PrepareUploadResponse{};
  }
  // Gives, for example, ?sessionId=S&fileId=f&token=T&offset=400. Nothing is percent-encoded, so
  // ids must be plain characters. at() throws when the receiver issued no token for `file`. A
  // missing offset leaves the parameter out.
  std::string query(const protocol::PrepareUploadResponse& p, const std::string& file, std::optional<std::uint64_t> offset = {}) {
    std::string q = "?sessionId=" + p.session_id + "&fileId=" + file + "&token=" + p.files.at(file);
    if (offset) q += "&offset=" + std::to_string(*offset);
    return q;
  }
  // Sends `body` as one complete request. Without an offset the receiver takes the upload as
  // starting at byte 0, so it answers 409 when partial data is already there.
  LanResult<tls::HttpResponse> send(const protocol::PrepareUploadResponse& p, const std::string& file, std::string body,
                                    std::optional<std::uint64_t> offset = {}) {
    return call(http::verb::post, "/api/localsend/v2/upload" + query(p, file, offset), std::move(body),
                "application/octet-stream");
  }
  // Call this before the upload ends: a finished, failed or cancelled file leaves its session, and
  // at() would throw. The task id is needed afterwards to find the updates and the partial file's
  // path.
  std::string task_of(const std::string& session, const std::string& file) {
    std::lock_guard lock(sessions->mu);
    return sessions->map.at(session).files.at(file).task_id;
  }
  // Returns a copy in order of arrival, so the caller can look at front() and back() without the
  // lock while further updates come in.
  std::vector<transport::TransferUpdate> updates_of(const std::string& task) {
    std::lock_guard lock(mu);
    std::vector<transport::TransferUpdate> out;
    for (const auto& u : updates) {
      // A progress update carries just the task's id, while the start and end updates carry the
      // whole task. The branch must be `if constexpr`, because each side names a member the other
      // types lack. The explicit return type keeps this a reference into `u` and not a copy.
      const std::string& id = std::visit(
          [](const auto& v) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, transport::ProgressUpdate>)
              return v.task_id;
            else
              return v.task.id;
          },
          u);
      if (id == task) out.push_back(u);
    }
    return out;
  }
};

// A file that does not exist reads as an empty string, so this can be polled before the receiver
// has created the file. Where missing and empty must be told apart, the tests use
// std::filesystem::exists().
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An upload written by hand over mutual TLS, so a test can stop half-way, hang up, or read the answer
// while the body is still unfinished.
class RawUpload {
 public:
  // Without a length the body is sent in chunks (`chunk`).
  RawUpload(const tcp::endpoint& ep, const std::string& target, std::optional<std::uint64_t> length) {
    // These are blocking calls, and a tcp_stream applies its timeouts to asynchronous operations
    // only. A receiver that never answers would hang the test here or in answer().
    stream_.next_layer().connect(ep);
    stream_.handshake(boost::asio::ssl::stream_base::client);
    // The length line brings its own line end, and the \r\n after it is the empty line that closes
    // the head. After this the receiver is waiting for the body.
    send(fmt::format("POST {} HTTP/1.1\r\nHost: peer\r\nContent-Type: application/octet-stream\r\n{}\r\n", target,
                     length ? fmt::format("Content-Length: {}\r\n", *length) : "Transfer-Encoding: chunked\r\n"));
  }
  // Writes the size in hexadecimal, the data, then a line end: ten bytes go out as a, CRLF,
  // 0123456789, CRLF. Empty data would write the zero-size chunk that ends the body, so pass at
  // least one byte to keep the upload open.
  void chunk(std::string_view data) {
    send(fmt::format("{:x}\r\n", data.size()));
    send(data);
    send("\r\n");
  }
  // Returns once all of the data is written and throws on an error, so a closed connection shows
  // up as an exception in the test.
  void send(std::string_view data) { boost::asio::write(stream_, boost::asio::buffer(data.data(), data.size())); }
  // Meant for one answer per connection: the buffer is local, and bytes read beyond this response
  // are lost with it. It does not need the request body to be complete.
  http::response<http::string_body> answer() {
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream_, buf, res);
    return res;
  }
  // Closes the TCP socket without a TLS close message, as a peer that drops off the network would,
  // so the receiver sees a body cut short. Errors are ignored because the connection is being
  // thrown away.
  void hang_up() {
    boost::system::error_code ec;
    stream_.next_layer().socket().close(ec);
  }

 private:
  // The certificate goes into the context before the stream is made: a TLS session copies it then.
  static boost::asio::ssl::context context() {
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    ctx.use_certificate(boost::asio::buffer(client_id().cert_der), boost::asio::ssl::context::asn1);
    ctx.use_private_key(boost::asio::buffer(client_id().key_der), boost::asio::ssl::context::asn1);
    // The receiver's certificate is not checked here; pinning is tested through tls::Client.
    ctx.set_verify_mode(boost::asio::ssl::verify_none);
    return ctx;
  }
  // The order of these three matters: `stream_` is built from `io_` and `ctx_`, and members are
  // initialised in the order they are declared.
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{context()};
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream_{io_, ctx_};
};

// The condition is checked before the clock, so it runs at least once, and then every 20 ms on the
// calling thread. The limit is tested only between checks: a condition that itself makes a request
// can run past it.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(LanReceiver, InfoAndRegisterOverMutualTls) {
  start();
  auto info = call(http::verb::get, "/api/localsend/v2/info");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->status, 200u);
  EXPECT_EQ(info->content_type, "application/json");
  // Compared byte for byte, so field order and omitted fields count as well.
  EXPECT_EQ(info->body, write_json(local));

  auto reg = call(http::verb::post, "/api/localsend/v2/register", peer_json());
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->status, 200u);
  EXPECT_EQ(reg->body, write_json(local));
  // Taken only after both requests are done, since the register route's callback needs the same
  // mutex. It is released when the test body returns, before TearDown().
  std::lock_guard lock(mu);
  ASSERT_EQ(discovered.size(), 1u);
  // The fingerprint is the client certificate's, whatever the body claimed; no port means 53317.
  EXPECT_EQ(discovered[0].device.fingerprint, client_id().fingerprint);
  // The body says "mobile"; that is the wire's word for Phone.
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
  // One byte over 2 MiB (2 * 1024 * 1024 = 2,097,152). The message body below is likewise one byte
  // over 512 KiB (524,288).
  const std::string big(2097153, ' ');
  const std::string big_message(524289, ' ');
  // The columns in the parse errors can be counted. {"alias":"a"} is 13 characters long, so the
  // missing field is noticed at its closing brace, column 13. In the nested case the brace that
  // closes "info" is character 41: 8 for {"info": and 33 for the inner object.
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
    // A trailing asterisk asks for a prefix only. A text that is just "*" compares two empty
    // strings, so it accepts whatever body came back.
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(r->body.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << c.name;
    } else {
      EXPECT_EQ(r->body, c.text) << c.name;
    }
    // The framework's own error texts are plain text, not JSON. Rows that expect an empty body or
    // a 200 are left out, because this type is not promised for them.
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
  // The right fingerprint in upper case must fail too: the comparison is by exact text. The cast
  // to unsigned char is needed because std::toupper is undefined for negative values.
  std::string upper = server_id().fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong : {upper, client_id().fingerprint}) {
    auto r = client(wrong).request_sync(endpoint, http::verb::get, "/api/localsend/v2/info");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Http);
    // The text says that the peer's certificate fingerprint does not match. Checking it separates
    // a pin failure from other errors of kind Http, such as a refused connection.
    EXPECT_NE(r.error().text().find("对端证书指纹不匹配"), std::string::npos) << r.error().text();
  }
}

TEST_F(LanReceiver, ClientWithoutCertificateGetsNoAnswer) {
  start();
  // Asserts only that no answer comes and that the error is of kind Http. Whether the failure
  // shows up in the handshake or at the first read is left open.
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
  // Without TLS there is no certificate to name the peer by, and the fingerprint in the body is
  // only a claim. The request is answered, but nothing is handed on as discovered.
  EXPECT_TRUE(discovered.empty());
}

TEST_F(LanReceiver, PrepareUploadAfterApprovalThenOffsetAndCancel) {
  start();
  // The request stays open until the user decides, so it runs on its own thread while this one
  // plays the user. If an ASSERT leaves the test early, the future's destructor still waits for
  // the request, which its 10 s limit bounds.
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
  // The session takes over the id of the question the user answered, so one id follows the
  // transfer from the event to the upload.
  EXPECT_EQ(pr.session_id, in.task_id);
  ASSERT_EQ(pr.files.size(), 1u);
  const std::string token = pr.files.at("f1");
  {
    // Held in a small scope because task_of() locks the same mutex further down.
    std::lock_guard lock(sessions->mu);
    const auto& s = sessions->map.at(pr.session_id);
    EXPECT_EQ(s.peer_fingerprint, client_id().fingerprint);
    EXPECT_EQ(s.dir, dir.path());
  }
  EXPECT_FALSE(store->is_trusted(client_id().fingerprint).value());  // accepting is not pairing

  std::string q = "?sessionId=" + pr.session_id + "&fileId=f1&token=" + token;
  // This route only reports, so the extra offset parameter has no effect: nothing has been
  // uploaded and the answer is 0.
  auto offset = call(http::verb::post, "/api/zorvantel/v1/upload-offset" + q + "&offset=77");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(offset->body, R"({"received":0})");
  // Writes the partial file by hand to show that the answer comes from the file's size on disk.
  // The offered name " photo.jpg " lost its spaces, so the path is built from photo.jpg. The
  // temporary stream closes at the end of this statement, so the 1000 bytes are there for the next
  // request.
  std::ofstream(transport::partial_path(dir.path() / "photo.jpg", task_of(pr.session_id, "f1"))) << std::string(1000, 'x');
  offset = call(http::verb::post, "/api/zorvantel/v1/upload-offset" + q);
  EXPECT_EQ(offset->body, R"({"received":1000})");
  // Wrong credentials for a session that exists give 403, for the token as well as for the file
  // id. Once the session is cancelled, the same correct query gives 409.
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
  // No event means the user was not asked about an offer that would be refused anyway.
  EXPECT_EQ(events.size(), 0u);

  // Refused by the user: 403. A reserved name accepted by the user: 400 and no session.
  struct Case {
    std::string files;
    bool accept;
    unsigned status;
  } cases[] = {{R"({"a":{"id":"a","fileName":"ok.txt","size":1,"fileType":"t"}})", false, 403},
               {R"({"a":{"id":"a","fileName":"CON.txt","size":1,"fileType":"t"}})", true, 400},
               // Longer than a file name can be (a 5,000-character name answered 500 at its upload).
               {R"({"a":{"id":"a","fileName":")" + std::string(5000, 'n') + R"(","size":1,"fileType":"t"}})", true, 400},
               {R"({})", true, 200}};
  // Each row asks exactly one question, so the row's number is also the index of its event. A row
  // refused before the question would leave wait() without an event and shift the rows after it.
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
      // An empty offer is still put to the user and answered with a session, but without tokens,
      // since there is nothing to upload.
      EXPECT_TRUE(std::get<0>(body).files.empty());
    }
  }
  EXPECT_EQ(sessions->size(), 1u);  // only the empty offer's session
}

TEST_F(LanReceiver, SessionTableIsBounded) {
  // Room for two sessions. Nothing is uploaded or cancelled below, so both stay in the table and
  // the third offer finds it full: 429, with the two existing sessions untouched.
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
  // The event outlives the request that raised it, so its task id is still available for the late
  // answer below.
  auto ev = events.wait(0);
  ASSERT_TRUE(ev);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (approver->pending_approvals() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(approver->pending_approvals(), 0u);
  // An answer after the peer has gone is refused. Accepting it would open a session whose id and
  // tokens nobody received.
  EXPECT_FALSE(approver->respond_incoming(std::get<IncomingEvent>(*ev).task_id, true, std::nullopt).ok());
  EXPECT_EQ(sessions->size(), 0u);
}

TEST_F(LanReceiver, StopCutsOffAWaitingRequestAfterTheGrace) {
  start();
  auto reply = std::async(std::launch::async, [&] {
    return call(http::verb::post, "/api/localsend/v2/prepare-upload",
                prepare_body(R"({"a":{"id":"a","fileName":"a.bin","size":1,"fileType":"t"}})"));
  });
  // Waits until the question is out, so the shutdown really meets a request that is waiting and
  // not one still connecting.
  ASSERT_TRUE(events.wait(0));
  auto start_time = std::chrono::steady_clock::now();
  loop.run(receiver->shutdown());
  auto took = std::chrono::steady_clock::now() - start_time;
  // Stops TearDown() from shutting the same receiver down a second time.
  receiver.reset();
  // The lower bound shows that the waiting request was given time to end by itself. The upper
  // bound lies under the 10 s approval limit, so the request was cut off and did not just expire.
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
  // The first receiver still holds this port. The error must come back from the start itself, with
  // the cause passed to `warn`.
  auto second = transport::Receiver::start_with_messages(loop.ex(), endpoint.port(), nullptr, state, opt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "配置错误: LAN 接收端未能绑定监听地址");
  // rfind() with position 0 tests for a prefix. What follows it is not compared.
  EXPECT_EQ(warned.rfind("LAN 接收端退出: ", 0), 0u) << warned;
}

// Computes the digest with the project's own sha256_file() in a directory of its own, so nothing
// extra appears in the receive directory. The stream is a temporary and is closed before the file
// is hashed.
std::string sha_hex(std::string_view data) {
  zv::TempDir t("zv-lan-sha");
  std::ofstream(t.path() / "f", std::ios::binary) << data;
  return checksum::sha256_file(t.path() / "f").value();
}

TEST_F(LanReceiver, UploadOutcomesByOffsetSizeAndDigest) {
  start();
  const std::string empty_sha = sha_hex("");
  const std::string hello_sha = sha_hex("hello");
  // The expected digest is compared as exact text: the right digest in upper case is refused with
  // 422, and so is an empty string.
  std::string upper = hello_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* id;
    const char* name;
    std::uint64_t size;
    // Three cases differ here: no value leaves the field out and nothing is checked, an empty
    // string is sent as a digest that cannot match, and a full digest is compared.
    std::optional<std::string> sha;
    std::string body;
    std::optional<std::uint64_t> offset;
    unsigned status;
    const char* answer;     // "" for none, "*" for any UploadAck
    const char* stored_as;  // nullptr: nothing stored
    // No value means the file has not ended: its entry and token stay in the session, and the two
    // such rows ("ahead" and "short") are completed after the loop.
    std::optional<transfer::TransferState> end;
  } cases[] = {
      {"ok", "hello.txt", 5, hello_sha, "hello", {}, 200, R"({"received":5})", "hello.txt", transfer::TransferState::Completed},
      {"zero", "empty.txt", 0, empty_sha, "", {}, 200, R"({"received":0})", "empty.txt", transfer::TransferState::Completed},
      {"upper", "upper.txt", 5, upper, "hello", {}, 422, R"({"received":5})", nullptr, transfer::TransferState::Failed},
      {"blank", "blank.txt", 5, std::string(), "hello", {}, 422, R"({"received":5})", nullptr, transfer::TransferState::Failed},
      {"longer", "long.txt", 3, std::nullopt, "hello", {}, 413, "", nullptr, transfer::TransferState::Failed},
      {"ahead", "ahead.txt", 5, std::nullopt, "hello", 5, 409, R"({"received":0})", nullptr, std::nullopt},
      {"short", "short.txt", 11, std::nullopt, "hello", {}, 409, R"({"received":5})", nullptr, std::nullopt},
  };
  std::string files = "{";
  for (const auto& c : cases) {
    // The string starts as "{", so a size above 1 means that an entry is already there and a comma
    // is needed.
    if (files.size() > 1) files += ",";
    files += fmt::format(R"("{}":{{"id":"{}","fileName":"{}","size":{},"fileType":"t"{}}})", c.id, c.id, c.name, c.size,
                         c.sha ? fmt::format(R"(,"sha256":"{}")", *c.sha) : "");
  }
  files += "}";
  // The rows share one session, so it also shows that a failed file does not disturb the ones
  // after it.
  auto p = prepared(files);
  for (const auto& c : cases) {
    // Read before the upload, because a file that ends is removed from its session.
    std::string task = task_of(p.session_id, c.id);
    auto r = send(p, c.id, c.body, c.offset);
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.id << ": " << r->body;
    if (std::string_view(c.answer) == "*") {
      EXPECT_TRUE(json_read::ok(read_upload_ack(r->body))) << c.id << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, c.answer) << c.id;
    }
    if (c.stored_as) {
      EXPECT_EQ(slurp(dir.path() / c.stored_as), c.body.substr(0, slurp(dir.path() / c.stored_as).size())) << c.id;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / c.name)) << c.id;
    }
    auto ups = updates_of(task);
    if (c.end) {
      ASSERT_FALSE(ups.empty()) << c.id;
      ASSERT_TRUE(std::holds_alternative<transport::TaskUpdate>(ups.front())) << c.id;
      ASSERT_TRUE(std::holds_alternative<transport::FinishedUpdate>(ups.back())) << c.id;
      // Progress of the request comes before its end, and the last one reaches the total.
      if (ups.size() >= 3 && c.size > 0) {
        ASSERT_TRUE(std::holds_alternative<transport::ProgressUpdate>(ups[ups.size() - 2])) << c.id;
        EXPECT_GE(std::get<transport::ProgressUpdate>(ups[ups.size() - 2]).done, c.size) << c.id;
      }
      const auto& fin = std::get<transport::FinishedUpdate>(ups.back()).task;
      EXPECT_EQ(fin.state, *c.end) << c.id;
      // A path is reported only for a file that was stored; a failed task must not point to one.
      EXPECT_EQ(fin.save_path.has_value(), c.stored_as != nullptr) << c.id;
      EXPECT_EQ(fin.peer_fingerprint, client_id().fingerprint) << c.id;
      // Ended: the partial file is gone whatever the outcome.
      EXPECT_FALSE(std::filesystem::exists(transport::partial_path(dir.path() / c.name, task))) << c.id;
    }
  }
  // A body that ended early left its data for a resume; the offset route agrees.
  auto off = call(http::verb::post, "/api/zorvantel/v1/upload-offset" + query(p, "short"));
  EXPECT_EQ(off->body, R"({"received":5})");
  // Six bytes at offset 5 complete the 11 declared ones. The earlier 409 had reported exactly this
  // offset.
  EXPECT_EQ(send(p, "short", " world", 5)->status, 200u);
  EXPECT_EQ(slurp(dir.path() / "short.txt"), "hello world");
  // The file refused for claiming offset 5 with nothing received goes through from 0: that refusal
  // cost it neither its token nor its entry.
  EXPECT_EQ(send(p, "ahead", "hello", 0)->status, 200u);
  EXPECT_EQ(sessions->size(), 0u);  // every file ended
}

TEST_F(LanReceiver, ABrokenUploadResumesInItsSessionOnly) {
  start();
  auto p = prepared(R"({"f":{"id":"f","fileName":"data.bin","size":1000,"fileType":"t"}})");
  const std::string data = [] {
    std::string d(1000, '\0');
    // The values repeat only after 256 bytes, and the break at 400 is not a multiple of that.
    // Bytes repeated or put in the wrong place on resume would therefore change the content and
    // not just the length.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 13);
    return d;
  }();
  {
    // Announces 1000 bytes and sends 400, so the receiver is left waiting for the rest.
    RawUpload raw(endpoint, "/api/localsend/v2/upload" + query(p, "f"), 1000);
    raw.send(std::string_view(data).substr(0, 400));
    // The connection is cut only after all 400 bytes are counted. Otherwise the resume offset
    // would depend on how much had arrived by then.
    ASSERT_TRUE(eventually([&] {
      auto r = call(http::verb::post, "/api/zorvantel/v1/upload-offset" + query(p, "f"));
      return r.ok() && r->body == R"({"received":400})";
    }));
    raw.hang_up();
  }
  std::string task = task_of(p.session_id, "f");
  // The broken body answered 500 (unseen by the peer) and left partial data, session entry and token.
  ASSERT_TRUE(eventually([&] {
    // The receiver notices the broken connection a little later. Until the file leaves
    // `uploading`, a resume would be refused as a second upload of the same file.
    std::lock_guard lock(sessions->mu);
    return sessions->uploading.empty();
  }));
  EXPECT_EQ(slurp(transport::partial_path(dir.path() / "data.bin", task)).size(), 400u);

  // Another session for the same name starts from nothing: one sender never continues another's data.
  auto other = prepared(R"({"g":{"id":"g","fileName":"data.bin","size":3,"fileType":"t"}})");
  // Both sessions offer data.bin, but the partial file's path also depends on the task, so the 400
  // bytes of the first sender are not counted here.
  auto fresh = call(http::verb::post, "/api/zorvantel/v1/upload-offset" + query(other, "g"));
  EXPECT_EQ(fresh->body, R"({"received":0})");
  EXPECT_EQ(send(other, "g", "abc")->status, 200u);

  // The first sender resumes from where it broke off; its file does not replace the other one.
  auto no_offset = send(p, "f", data.substr(400));
  // Without an offset the request would start again at byte 0. The 409 carries the count the
  // sender needs to continue: 400.
  EXPECT_EQ(no_offset->status, 409u);
  EXPECT_EQ(no_offset->body, R"({"received":400})");
  auto rest = send(p, "f", data.substr(400), 400);
  EXPECT_EQ(rest->status, 200u);
  EXPECT_EQ(rest->body, R"({"received":1000})");
  EXPECT_EQ(slurp(dir.path() / "data.bin"), "abc");
  // The other session finished first and owns data.bin, so this file gets a numbered name and both
  // contents survive.
  EXPECT_EQ(slurp(dir.path() / "data (1).bin"), data);
  auto ups = updates_of(task);
  EXPECT_EQ(std::count_if(ups.begin(), ups.end(), [](const auto& u) { return std::holds_alternative<transport::TaskUpdate>(u); }),
            1);  // the resumed request announced no second start
  ASSERT_TRUE(std::holds_alternative<transport::FinishedUpdate>(ups.back()));
  EXPECT_EQ(std::get<transport::FinishedUpdate>(ups.back()).task.save_path,
            std::optional<std::string>((dir.path() / "data (1).bin").string()));
}

TEST_F(LanReceiver, CancellingATaskEndsItsRunningUpload) {
  start();
  auto p = prepared(R"({"f":{"id":"f","fileName":"movie.mkv","size":1048576,"fileType":"t"},)"
                    R"("g":{"id":"g","fileName":"keep.txt","size":1,"fileType":"t"}})");
  // Taken while the upload has not ended; after the cancellation the session no longer has this
  // entry.
  std::string task = task_of(p.session_id, "f");
  RawUpload raw(endpoint, "/api/localsend/v2/upload" + query(p, "f"), 1048576);
  // 64 KiB of the announced 1 MiB: enough to have data on disk while the request is still running.
  raw.send(std::string(64 * 1024, 'm'));
  ASSERT_TRUE(eventually([&] { return !updates_of(task).empty(); }));
  ASSERT_TRUE(eventually([&] {
    // Waits for all 65,536 bytes, because the refused second request below must report exactly
    // that number.
    return slurp(transport::partial_path(dir.path() / "movie.mkv", task)).size() == 64u * 1024;
  }));
  // A second request for the same file while one runs would append to the same data: refused.
  auto twice = send(p, "f", "x", 64 * 1024);
  EXPECT_EQ(twice->status, 409u);
  EXPECT_EQ(twice->body, R"({"received":65536})");

  EXPECT_TRUE(transport::cancel_task(*cancels, task));
  // The answer arrives although most of the body was never sent: a cancellation does not wait for
  // the sender.
  auto res = raw.answer();
  EXPECT_EQ(res.result_int(), 409u);
  EXPECT_TRUE(res.body().empty());
  EXPECT_FALSE(std::filesystem::exists(transport::partial_path(dir.path() / "movie.mkv", task)));
  auto ups = updates_of(task);
  ASSERT_TRUE(std::holds_alternative<transport::FinishedUpdate>(ups.back()));
  EXPECT_EQ(std::get<transport::FinishedUpdate>(ups.back()).task.state, transfer::TransferState::Canceled);
  EXPECT_EQ(send(p, "f", "x")->status, 403u);  // the file left its session; the other file keeps it alive
  {
    // The token must go when the upload ends, or the registry would grow by one entry per
    // transfer.
    std::lock_guard lock(cancels->mu);
    EXPECT_FALSE(cancels->tokens.contains(task));
  }
  // The second file still uploads, which shows that the cancellation was limited to one task.
  EXPECT_EQ(send(p, "g", "k")->status, 200u);
}

// Bytes past the approved size: refused, with nothing of them written and the partial file removed,
// whether the length says so at once, a chunked body brings them later, or a resumed upload would pass it.
TEST_F(LanReceiver, BytesPastTheDeclaredSizeAreRefusedAndLeaveNoFile) {
  start();
  auto p = prepared(R"({"said":{"id":"said","fileName":"said.bin","size":10,"fileType":"t"},)"
                    R"("big":{"id":"big","fileName":"big.bin","size":10,"fileType":"t"},)"
                    R"("late":{"id":"late","fileName":"late.bin","size":10,"fileType":"t"},)"
                    R"("resumed":{"id":"resumed","fileName":"resumed.bin","size":10,"fileType":"t"}})");
  // `after`: what the file's next upload gets, 403 once it left its session, 409 once that is gone too.
  auto refused = [&](const char* id, const char* name, const std::string& task, unsigned after = 403) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << id;
    EXPECT_FALSE(std::filesystem::exists(transport::partial_path(dir.path() / name, task))) << id;
    auto ups = updates_of(task);
    ASSERT_FALSE(ups.empty()) << id;
    ASSERT_TRUE(std::holds_alternative<transport::FinishedUpdate>(ups.back())) << id;
    EXPECT_EQ(std::get<transport::FinishedUpdate>(ups.back()).task.state, transfer::TransferState::Failed) << id;
    // Tries once more with exactly ten bytes, a body that would fit. A refusal therefore means
    // that the file has ended, not that the size is wrong.
    EXPECT_EQ(send(p, id, "0123456789")->status, after) << id << ": the file has ended";
  };
  {
    const std::string task = task_of(p.session_id, "said");
    // The request states 100 bytes against 10 approved, so it can be refused on its length alone.
    auto r = send(p, "said", std::string(100, 's'));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 413u);
    EXPECT_EQ(r->body, "");
    refused("said", "said.bin", task);
  }
  {
    const std::string task = task_of(p.session_id, "big");
    RawUpload raw(endpoint, "/api/localsend/v2/upload" + query(p, "big"), std::nullopt);
    // One chunk of 1 MiB for a file of 10 bytes. A chunked request states no total, so the excess
    // shows only as the data comes in.
    raw.chunk(std::string(1 << 20, 'b'));
    EXPECT_EQ(raw.answer().result_int(), 413u);
    refused("big", "big.bin", task);
  }
  {
    // Exactly the size arrives and is written; the chunk after it is refused, not appended.
    const std::string task = task_of(p.session_id, "late");
    const auto part = transport::partial_path(dir.path() / "late.bin", task);
    RawUpload raw(endpoint, "/api/localsend/v2/upload" + query(p, "late"), std::nullopt);
    raw.chunk("0123456789");
    // Waiting for the ten bytes on disk makes sure that the next chunk meets a file that is
    // exactly full, and is not read together with the first.
    ASSERT_TRUE(eventually([&] { return slurp(part) == "0123456789"; }));
    raw.chunk("past");
    EXPECT_EQ(raw.answer().result_int(), 413u);
    refused("late", "late.bin", task);
  }
  {
    const std::string task = task_of(p.session_id, "resumed");
    // Stands in for an earlier upload that broke off after five bytes. Six more at offset 5 make
    // 11, one past the limit, although the request itself is shorter than the file.
    std::ofstream(transport::partial_path(dir.path() / "resumed.bin", task)) << "01234";
    auto r = send(p, "resumed", "56789!", 5);
    EXPECT_EQ(r->status, 413u);
    // This was the last of the four files, so the session went with it and the next upload gets
    // 409 instead of 403.
    refused("resumed", "resumed.bin", task, 409);
  }
  EXPECT_EQ(sessions->size(), 0u);
}

TEST_F(LanReceiver, PartialFileThatIsALinkIsNotFollowed) {
  start();
  auto p = prepared(R"({"f":{"id":"f","fileName":"x.txt","size":5,"fileType":"t"}})");
  const auto target = dir.path() / "elsewhere";
  std::ofstream(target) << "precious";
  // The link is put exactly where the receiver will open its partial file. If the receiver
  // followed it, the upload would write into `elsewhere`, and the content check below would fail.
  std::filesystem::create_symlink(target, transport::partial_path(dir.path() / "x.txt", task_of(p.session_id, "f")));
  auto r = send(p, "f", "hello");
  EXPECT_EQ(r->status, 500u);
  EXPECT_EQ(slurp(target), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.txt"));
}

TEST_F(LanReceiver, TextsAreCheckedStoredOnceAndBounded) {
  start(true, 64, 10s);
  ASSERT_TRUE(store->upsert_trusted(client_id().fingerprint, "Ref", std::nullopt).ok());  // no questions
  // Built with the JSON library because some texts hold a NUL, line breaks or wide spaces, which
  // need escaping or correct encoding. The fingerprint in the body is a false one on purpose.
  auto text_body = [](std::string id, std::string text, std::string alias = "Ref") {
    nlohmann::json j = {{"id", id}, {"info", {{"alias", alias}, {"version", "2.0"}, {"fingerprint", "claimed"}}}, {"text", text}};
    return j.dump();
  };
  auto post = [&](const std::string& body) { return call(http::verb::post, "/api/zorvantel/v1/messages", body)->status; };
  // The limits are tested from both sides: 65,536 bytes of text pass and 65,537 do not, an alias
  // of 256 passes and 257 does not. The text with a NUL is given with its length of 3, since the
  // constructor would otherwise stop at the NUL and send just "a".
  struct Case {
    const char* what;
    std::string id;
    std::string text;
    std::string alias;
    unsigned status;
  } cases[] = {
      {"65536 bytes", "0b7d3c1e-0000-4000-8000-000000000001", std::string(65536, 'a'), "Ref", 200},
      {"65537 bytes", "0b7d3c1e-0000-4000-8000-000000000002", std::string(65537, 'a'), "Ref", 400},
      {"blank", "0b7d3c1e-0000-4000-8000-000000000003", " \n\t\u3000", "Ref", 400},
      {"NUL", "0b7d3c1e-0000-4000-8000-000000000004", std::string("a\0b", 3), "Ref", 400},
      {"not a uuid", "message-1", "hi", "Ref", 400},
      {"upper case, no hyphens", "0B7D3C1E00004000800000000000000A", "hi", "Ref", 200},
      {"urn form", "URN:uuid:0b7d3c1e-0000-4000-8000-00000000000b", "hi", "Ref", 200},
      {"alias 256", "0b7d3c1e-0000-4000-8000-00000000000c", "hi", std::string(256, 'n'), 200},
      {"alias 257", "0b7d3c1e-0000-4000-8000-00000000000d", "hi", std::string(257, 'n'), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post(text_body(c.id, c.text, c.alias)), c.status) << c.what;
  auto stored = store->list_conversation(client_id().fingerprint, 50).value();
  // Four of the rows expect 200, so four are stored; a refused text leaves no row.
  EXPECT_EQ(stored.size(), 4u);
  // The id is kept in the form the peer sent, not rewritten to lower case with hyphens.
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const auto& r) { return r.id == "0B7D3C1E00004000800000000000000A"; }));

  // Stored once per id: a repeat is 200 without a second event, another text under the id is 409.
  const std::string id = "6f1c2a4e-1111-4222-8333-444455556666";
  // Later events are counted from here, which leaves out those of the table above.
  std::size_t before = events.size();
  EXPECT_EQ(post(text_body(id, "once")), 200u);
  EXPECT_EQ(post(text_body(id, "once")), 200u);
  EXPECT_EQ(post(text_body(id, "twice")), 409u);
  std::size_t text_events = 0;
  for (std::size_t i = before; i < events.size(); ++i)
    if (std::holds_alternative<TextEvent>(*events.wait(i))) ++text_events;
  EXPECT_EQ(text_events, 1u);
  auto last = std::get<TextEvent>(*events.wait(events.size() - 1)).row;
  EXPECT_EQ(last.peer_fingerprint, client_id().fingerprint);  // the certificate's, not the claimed one

  // Untrusted: the user is asked; four may wait, a fifth is 429 until one is decided.
  ASSERT_TRUE(store->remove_trusted(client_id().fingerprint).ok());
  std::vector<std::future<unsigned>> waiting;
  // The questions that follow sit at first, first + 1 and so on; the loops below rely on that.
  std::size_t first = events.size();
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value: the loop moves on while this thread may still be building its id.
    waiting.push_back(std::async(std::launch::async, [&, i] {
      return post(text_body(fmt::format("6f1c2a4e-1111-4222-8333-00000000000{}", i), "wait"));
    }));
    // Each question must be out before the next text is sent. That ties event first + i to
    // waiting[i], which the answers below depend on.
    ASSERT_TRUE(events.wait(first + static_cast<std::size_t>(i)));
  }
  EXPECT_EQ(post(text_body("6f1c2a4e-1111-4222-8333-000000000009", "fifth")), 429u);
  const IncomingEvent asked = std::get<IncomingEvent>(*events.wait(first));
  EXPECT_EQ(asked.text, std::optional<std::string>("wait"));
  ASSERT_EQ(asked.files.size(), 1u);
  // A text is shown to the user as an offer of one file with this name, so the same question
  // serves for files and texts.
  EXPECT_EQ(asked.files[0].first, "message.txt");
  ASSERT_TRUE(approver->respond_incoming(asked.task_id, false, std::nullopt).ok());
  EXPECT_EQ(waiting[0].get(), 403u);
  // The text refused with 429 left nothing behind, so it can be sent again under the same id now
  // that a place is free.
  auto fifth = std::async(std::launch::async, [&] { return post(text_body("6f1c2a4e-1111-4222-8333-000000000009", "fifth")); });
  // Index first + 4 also shows that the refused attempt raised no event; otherwise this would be
  // the wrong one.
  auto ev = events.wait(first + 4);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(approver->respond_incoming(std::get<IncomingEvent>(*ev).task_id, true, std::nullopt).ok());
  EXPECT_EQ(fifth.get(), 200u);
  for (std::size_t i = 1; i < 4; ++i) {
    ASSERT_TRUE(approver->respond_incoming(std::get<IncomingEvent>(*events.wait(first + i)).task_id, true, std::nullopt).ok());
    EXPECT_EQ(waiting[i].get(), 200u);
  }
  // Decided texts must give their places back, whether they were accepted or refused.
  EXPECT_EQ(inbox->pending(), 0u);
  EXPECT_FALSE(store->is_trusted(client_id().fingerprint).value());  // accepting a text is not pairing
}

TEST_F(LanReceiver, UnansweredTextIsRefusedAndLeavesNothing) {
  // The text limit of 300 ms is far below the approver's 10 s, so the 403 comes from the inbox
  // giving up. The approver's entry has to go with it, which is checked below.
  start(true, 64, 300ms);
  auto r = call(http::verb::post, "/api/zorvantel/v1/messages",
                R"({"id":"6f1c2a4e-1111-4222-8333-444455556666","info":{"alias":"Ref","version":"2.0","fingerprint":"c"},"text":"hi"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403u);
  EXPECT_TRUE(std::holds_alternative<IncomingEvent>(*events.wait(0)));
  EXPECT_EQ(inbox->pending(), 0u);
  EXPECT_EQ(approver->pending_approvals(), 0u);
  EXPECT_TRUE(store->list_conversation(client_id().fingerprint, 10).value().empty());
}

TEST_F(LanReceiver, PairingAndSyncTakeTheUsersConsent) {
  start();
  std::string me = R"({"alias":"Ref","version":"2.0","fingerprint":"claimed"})";
  std::string sync_body = R"({"info":)" + me + "}";
  // Sync before pairing: refused without asking.
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/sync", sync_body)->status, 403u);
  EXPECT_EQ(events.size(), 0u);
  // An alias over 256 bytes: 400 before anything.
  auto long_alias = R"({"alias":")" + std::string(257, 'a') + R"(","version":"2.0","fingerprint":"x"})";
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/pair", long_alias)->status, 400u);
  EXPECT_EQ(events.size(), 0u);

  struct Step {
    const char* route;
    std::string body;
    bool yes;
    unsigned status;
  } steps[] = {
      {"/api/zorvantel/v1/pair", me, false, 403},
      {"/api/zorvantel/v1/pair", me, true, 200},
      {"/api/zorvantel/v1/sync", sync_body, true, 200},
      {"/api/zorvantel/v1/sync", sync_body, false, 403},
  };
  std::size_t index = 0;
  for (const auto& st : steps) {
    auto reply = std::async(std::launch::async, [&] { return call(http::verb::post, st.route, st.body); });
    auto ev = events.wait(index++);
    ASSERT_TRUE(ev) << st.route;
    // The kind of event shows which route raised it, and each kind is answered by its own call
    // with its own request id.
    if (auto* pr = std::get_if<PairRequestEvent>(&*ev)) {
      EXPECT_EQ(pr->peer_fingerprint, client_id().fingerprint);
      ASSERT_TRUE(approver->respond_pair(pr->request_id, st.yes).ok());
    } else {
      auto& sy = std::get<SyncRequestEvent>(*ev);
      // Consent is given by handing over the payload; no payload means refusal. The quotes inside
      // it check that the receiver escapes it when it builds the JSON answer.
      ASSERT_TRUE(approver->respond_sync(sy.request_id, st.yes ? std::optional<std::string>("PAYLOAD \"x\"") : std::nullopt).ok());
    }
    auto r = reply.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, st.status) << st.route << " " << st.yes;
    if (st.status == 200 && std::string_view(st.route).ends_with("pair")) {
      EXPECT_EQ(r->body, write_json(local));
      EXPECT_TRUE(store->is_trusted(client_id().fingerprint).value());
    }
    if (st.status == 200 && std::string_view(st.route).ends_with("sync")) {
      EXPECT_EQ(r->body, R"({"payload":"PAYLOAD \"x\""})");
    }
  }
  std::lock_guard lock(mu);
  EXPECT_FALSE(discovered.empty());
  // The bodies claimed another fingerprint, so each entry must have taken the certificate's.
  for (const auto& d : discovered) EXPECT_EQ(d.device.fingerprint, client_id().fingerprint);
}

// An idle TCP connection to the receiver from `source` (a loopback address), or -1.
int idle_connection(const tcp::endpoint& to, const char* source) {
  // The caller owns the descriptor and has to close it. A successful connect means that the kernel
  // completed the TCP handshake; the receiver need not have accepted the connection yet.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection that asks for the device info over plain HTTP, kept alive, reads the whole answer and
// then sits idle; -1 when the receiver refused or closed it first.
int answered_connection(const tcp::endpoint& to, const char* source) {
  const int fd = idle_connection(to, source);
  if (fd < 0) return -1;
  // HTTP/1.1 keeps the connection open unless a header says otherwise, so it stays with the
  // receiver after the answer.
  const std::string request = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: peer\r\n\r\n";
  ::timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  for (;;) {
    if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = got.substr(0, end);
      // Header names may come in either case, so the head is lowered before the search.
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = head.find("content-length:");
      // 15 is the length of "content-length:". std::stoul skips the space after it and stops at
      // the line end. Without the header the body counts as empty.
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
      // The answer is whole once the head, the 4 bytes of the empty line and the body are there:
      // with `end` at 80 and a length of 100, that is 184 bytes.
      if (got.size() >= end + 4 + length) return fd;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Covers the receiver closing the connection (0) as well as an error or the 10 s receive
    // timeout (-1).
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Connections that asked for the device info and then sit idle, kept alive, as many as the table
// holds: a new peer's request is still answered, in place of the oldest idle one.
TEST_F(LanReceiver, APeerIsStillAnsweredWhileAnsweredIdleConnectionsHoldEverySlot) {
  // Plain HTTP lets the raw sockets ask for the info without a TLS handshake.
  start(false);
  std::vector<int> flood;
  // Nine addresses with 32 connections each make 288 attempts, 32 more than the 256 answered ones
  // the check below asks for. Attempts that were refused are not kept.
  for (int host = 1; host <= 9; ++host) {
    const std::string source = fmt::format("127.0.1.{}", host);
    for (int i = 0; i < 32; ++i)
      if (int fd = answered_connection(endpoint, source.c_str()); fd >= 0) flood.push_back(fd);
  }
  // Every slot is held by an answered, idle connection.
  EXPECT_GE(flood.size(), 256u);
  // Comes from a fresh client while the flood's sockets are still open on this side, so a place
  // has to be made for it.
  auto info = call(http::verb::get, "/api/localsend/v2/info");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->status, 200u);
  for (int fd : flood) ::close(fd);
}

// Connections that never start their handshake, more than the table holds, from many addresses and
// many from one: a real peer still pairs, also from the address of the flood.
TEST_F(LanReceiver, APeerStillPairsWhileIdleConnectionsHoldEverySlot) {
  start();
  std::vector<int> flood;
  for (int host = 1; host <= 20; ++host) {
    const std::string source = fmt::format("127.0.1.{}", host);
    for (int i = 0; i < 15; ++i) flood.push_back(idle_connection(endpoint, source.c_str()));
  }
  for (int i = 0; i < 64; ++i) flood.push_back(idle_connection(endpoint, "127.0.0.1"));
  for (int fd : flood) ASSERT_GE(fd, 0);

  std::string me = R"({"alias":"Ref","version":"2.0","fingerprint":"claimed"})";
  auto reply = std::async(std::launch::async, [&] { return call(http::verb::post, "/api/zorvantel/v1/pair", me); });
  // The question reaching the user proves that the peer got through the handshake and its request
  // was read, with the idle connections still open.
  auto ev = events.wait(0);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(approver->respond_pair(std::get<PairRequestEvent>(*ev).request_id, true).ok());
  auto r = reply.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(store->is_trusted(client_id().fingerprint).value());
  // And the next request is answered too.
  auto info = call(http::verb::get, "/api/localsend/v2/info");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->status, 200u);
  for (int fd : flood) ::close(fd);
}

TEST_F(LanReceiver, PlainHttpCannotTextPairOrSync) {
  start(false);
  std::string me = R"({"alias":"Ref","version":"2.0","fingerprint":"claimed"})";
  // These three routes act on the peer's identity, which comes from its client certificate. Plain
  // HTTP has none, so they answer 400 whatever fingerprint the body names.
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/pair", me)->status, 400u);
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/sync", R"({"info":)" + me + "}")->status, 400u);
  EXPECT_EQ(call(http::verb::post, "/api/zorvantel/v1/messages",
                 R"({"id":"6f1c2a4e-1111-4222-8333-444455556666","info":)" + me + R"(,"text":"hi"})")
                ->status,
            400u);
  // The refusals come before the user is asked, and no peer is noted from them either.
  EXPECT_EQ(events.size(), 0u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(discovered.empty());
}

}  // namespace
