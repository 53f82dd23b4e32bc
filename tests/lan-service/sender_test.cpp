// The upload sender against a scripted plain-HTTP peer on the loopback interface: what it asks, in
// which order, with which query and offset; how it retries, resumes and gives up; and that nothing
// counts as delivered that the peer did not confirm through an upload.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "lan-service/src/checksum.hpp"
#include "lan-service/src/sender.hpp"
#include "lan-service/src/tls.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

struct Seen {
  std::string path;   // target without the query
  std::string query;  // raw query text
  std::size_t body = 0;
};

// A peer that answers each request with what `answer` says, one connection at a time.
class ScriptedPeer {
 public:
  using Answer = std::function<std::pair<unsigned, std::string>(const Seen&, std::size_t index)>;
  explicit ScriptedPeer(Answer answer) : answer_(std::move(answer)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buf;
      http::request_parser<http::string_body> p;
      p.body_limit(boost::none);
      http::read(s, buf, p, ec);
      if (ec) continue;
      Seen one;
      std::string target(p.get().target());
      auto q = target.find('?');
      one.path = target.substr(0, q);
      if (q != std::string::npos) one.query = target.substr(q + 1);
      one.body = p.get().body().size();
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(one);
        index = seen_.size() - 1;
      }
      auto [status, body] = answer_(one, index);
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = body;
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Answer answer_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

constexpr const char* kPrepare = "/api/localsend/v2/prepare-upload";
constexpr const char* kOffset = "/api/zorvantel/v1/upload-offset";
constexpr const char* kUpload = "/api/localsend/v2/upload";

class LanSender : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path() / "data.bin";
    std::ofstream(file) << std::string(1000, 'x');
  }
  LanResult<void> send(const std::string& base, std::optional<transport::ProgressTarget> progress = std::nullopt,
                       std::shared_ptr<std::optional<transport::UploadSession>> kept = {}) {
    transport::SendTiming timing;
    timing.retry_step = 1ms;
    timing.poll_period = 5ms;
    timing.poll_limit = 200ms;
    protocol::DeviceInfo local{"Me", "2.0", {}, protocol::DeviceType::Desktop, "fp", 53317,
                               protocol::TransportProtocol::Http, false};
    return loop.run(transport::send_file_with_progress(base, local, file, std::nullopt, std::move(progress),
                                                       tls::Identity{}, std::move(kept), timing));
  }
  zv::TempDir dir;
  std::filesystem::path file;
  lan_test::Loop loop;
};

// The value of `key` in a raw query.
std::string query_param(const std::string& query, const std::string& key) {
  for (std::size_t start = 0; start <= query.size();) {
    auto amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

}  // namespace

// Outcomes by how the peer answers the uploads: the number of uploads made and the error.
TEST_F(LanSender, RetriesResumesAndGivesUpByThePeersAnswers) {
  struct Case {
    const char* name;
    std::function<std::pair<unsigned, std::string>(std::size_t upload_no)> upload;
    std::function<std::string(std::size_t query_no)> offset;
    std::size_t uploads;
    std::optional<ErrorKind> error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"accepted at once", [](std::size_t) { return std::pair{200u, std::string(R"({"received":1000})")}; },
       [](std::size_t) { return R"({"received":0})"; }, 1, std::nullopt, ""},
      {"409 every time", [](std::size_t) { return std::pair{409u, std::string(R"({"received":0})")}; },
       [](std::size_t) { return R"({"received":0})"; }, 6, ErrorKind::Http, ""},
      {"always short", [](std::size_t) { return std::pair{200u, std::string(R"({"received":10})")}; },
       [](std::size_t) { return R"({"received":0})"; }, 6, ErrorKind::Protocol, "协议错误: 续传多次仍未完成"},
      {"broken first, then resumed", [](std::size_t n) {
         return n == 0 ? std::pair{500u, std::string()} : std::pair{200u, std::string(R"({"received":1000})")};
       },
       // The first query checks the handed-in session, the second precedes the first upload.
       [](std::size_t n) { return n <= 1 ? R"({"received":0})" : R"({"received":400})"; }, 2, std::nullopt, ""},
      // A peer of the published protocol answers 200 without a body: what was sent counts.
      {"empty 200", [](std::size_t) { return std::pair{200u, std::string()}; },
       [](std::size_t) { return R"({"received":0})"; }, 1, std::nullopt, ""},
      // The peer claims the whole file before anything was sent: it must still confirm an upload.
      {"peer claims all", [](std::size_t) { return std::pair{409u, std::string(R"({"received":0})")}; },
       [](std::size_t) { return R"({"received":1000})"; }, 6, ErrorKind::Http, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::size_t uploads = 0, queries = 0;
    ScriptedPeer peer([&](const Seen& s, std::size_t) -> std::pair<unsigned, std::string> {
      std::lock_guard lock(mu);
      if (s.path == kPrepare) return {200, "PREPARE"};
      if (s.path == kOffset) return {200, c.offset(queries++)};
      if (s.path == kUpload) return c.upload(uploads++);
      return {404, ""};
    });
    // A session the peer knows (its offset query answers 200), so the run goes straight to the uploads.
    auto kept = std::make_shared<std::optional<transport::UploadSession>>(
        transport::UploadSession{"s1", "f1", "t1", 1000, checksum::sha256_file(file).value()});
    auto r = send(peer.base(), std::nullopt, kept);
    auto seen = peer.seen();
    std::size_t n_uploads = 0;
    std::vector<std::string> offsets;
    for (const auto& s : seen)
      if (s.path == kUpload) {
        ++n_uploads;
        offsets.push_back(query_param(s.query, "offset"));
      }
    EXPECT_EQ(n_uploads, c.uploads);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *c.error) << r.error().text();
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text(), c.text);
      }
    } else {
      EXPECT_TRUE(r.ok()) << r.error().text();
    }
    if (std::string(c.name) == "broken first, then resumed") {
      EXPECT_EQ(offsets, (std::vector<std::string>{"0", "400"}));
    }
    if (std::string(c.name) == "peer claims all") {
      EXPECT_EQ(offsets.front(), "1000");
    }
  }
}

// A fresh offer: the prepare carries one file with its digest; the peer's session id and token come
// back in every later query, percent-encoded so that the peer's text cannot add parameters; a prepare
// answer without a token for the file ends the call before any upload.
TEST_F(LanSender, OffersTheFileAndEncodesThePeersValues) {
  ScriptedPeer peer([&](const Seen& s, std::size_t) -> std::pair<unsigned, std::string> {
    if (s.path == kPrepare) return {200, "later"};
    if (s.path == kOffset) return {200, R"({"received":0})"};
    if (s.path == kUpload) return {200, R"({"received":1000})"};
    return {404, ""};
  });
  // The prepare answer above is not JSON: Http, nothing else asked.
  auto r = send(peer.base());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Http);
  EXPECT_EQ(peer.seen().size(), 1u);

  // A peer whose session id and token hold '&' and '=' gets them back encoded.
  auto kept = std::make_shared<std::optional<transport::UploadSession>>(
      transport::UploadSession{"a&b=c", "f 1", "t+k/%", 1000, checksum::sha256_file(file).value()});
  ScriptedPeer peer2([&](const Seen& s, std::size_t) -> std::pair<unsigned, std::string> {
    if (s.path == kOffset) return {200, R"({"received":0})"};
    if (s.path == kUpload) return {200, R"({"received":1000})"};
    return {404, ""};
  });
  auto progress_updates = std::make_shared<std::vector<transport::TransferUpdate>>();
  auto updates_mu = std::make_shared<std::mutex>();
  transport::ProgressTarget target{[progress_updates, updates_mu](transport::TransferUpdate u) {
                                     std::lock_guard lock(*updates_mu);
                                     progress_updates->push_back(std::move(u));
                                   },
                                   "task-1"};
  ASSERT_TRUE(send(peer2.base(), target, kept).ok());
  auto seen = peer2.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().query, "sessionId=a%26b%3Dc&fileId=f%201&token=t%2Bk%2F%25");
  bool upload_seen = false;
  for (const auto& s : seen)
    if (s.path == kUpload) {
      upload_seen = true;
      EXPECT_EQ(s.query, "sessionId=a%26b%3Dc&fileId=f%201&token=t%2Bk%2F%25&offset=0");
      EXPECT_EQ(s.body, 1000u);
    }
  EXPECT_TRUE(upload_seen);
  // The closing progress update reports the whole file.
  std::lock_guard lock(*updates_mu);
  ASSERT_FALSE(progress_updates->empty());
  auto* last = std::get_if<transport::ProgressUpdate>(&progress_updates->back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->done, 1000u);
  EXPECT_EQ(last->total, 1000u);
  EXPECT_EQ(last->task_id, "task-1");
}

// Paths that name no file are refused before any request; a session the peer no longer knows is
// ended there (so nothing of it stays behind) and replaced by a fresh offer, whose missing token ends
// the call without an upload.
TEST_F(LanSender, RefusesBadPathsAndReoffersUnknownSessions) {
  ScriptedPeer peer([&](const Seen& s, std::size_t) -> std::pair<unsigned, std::string> {
    if (s.path == kOffset) return {409, ""};
    if (s.path == kPrepare) return {200, R"({"sessionId":"s9","files":{"other-id":"tok"}})"};
    return {200, R"({"received":1000})"};
  });
  std::filesystem::create_directories(dir.path() / "sub");
  for (auto bad : {dir.path() / "sub" / "..", dir.path() / std::string("bad\xff.bin")}) {
    if (bad.filename() != "..") std::ofstream(bad) << "x";
    auto saved = file;
    file = bad;
    auto r = send(peer.base());
    file = saved;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, bad.filename() == ".." ? ErrorKind::Io : ErrorKind::InvalidPath) << r.error().text();
  }
  EXPECT_TRUE(peer.seen().empty());

  auto kept = std::make_shared<std::optional<transport::UploadSession>>(
      transport::UploadSession{"gone", "f1", "t1", 1000, checksum::sha256_file(file).value()});
  auto r = send(peer.base(), std::nullopt, kept);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "协议错误: 接收端未返回该文件的上传 token");
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, kOffset);
  EXPECT_EQ(seen[1].path, "/api/localsend/v2/cancel");
  EXPECT_EQ(seen[1].query, "sessionId=gone");
  EXPECT_EQ(seen[2].path, kPrepare);
}
