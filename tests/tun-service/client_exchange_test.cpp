// The client's half of the protocol against a scripted peer on loopback: what it accepts as the answer
// to its request, and what each way of failing reads as.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "tun-service/src/lib.hpp"

namespace {

using namespace std::chrono_literals;
using protocol::Action;
using protocol::Request;
using protocol::Response;

// Client and peer share this key in all the tests, so a failure to authenticate in the table below
// comes from the label and not from the key.
const protocol::Credentials kKey = [] {
  protocol::Credentials c;
  c.key.fill(9);
  return c;
}();

// Accepts one connection, reads the request and lets `answer` write whatever it wants back.
class Peer {
 public:
  // sin_port stays zero, so the kernel picks a free port and getsockname reads it back. Bind,
  // listen and the port lookup are done before the thread starts: a client may connect as soon as
  // the constructor returns, because the backlog holds the connection until accept runs.
  explicit Peer(std::function<void(protocol::FdStream&, const Request&)> answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      protocol::FdStream s(fd);
      auto request = protocol::read_message<Request>(s, kKey.key, protocol::kRequestLabel);
      // A request that cannot be read gets no answer; the connection is just closed.
      if (request) answer(s, *request);
      ::close(fd);
    });
  }
  // The join waits until the thread has accepted a connection, so a test that creates a Peer must
  // connect to it or the destructor blocks. The listener is closed after the join because the
  // thread still uses it in accept.
  ~Peer() {
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Copies the id, which ties a reply to its request, and leaves the protocol member at its default,
// which the "good" case shows to be accepted. Cases change the result to break one thing at a
// time.
Response reply_to(const Request& r) {
  Response out;
  out.id = r.id;
  out.running = true;
  return out;
}

TEST(ServiceClient, ChecksThatTheReplyAnswersThisRequest) {
  struct Case {
    std::string name;
    std::function<void(protocol::FdStream&, const Request&)> answer;
    std::string error;  // empty: success
  };
  // Each entry after "good" breaks one rule. "sealed as a request" uses the right key with the
  // other direction's label, so a message of one direction cannot pass as the other. "length 27"
  // sends just a big-endian length, 00 00 00 1b, and is refused without any body. "no running
  // member" writes raw JSON, since a Response object would carry that member; its id and protocol
  // are right, so the missing member alone causes the error.
  const std::vector<Case> cases = {
      {"good", [](auto& s, const Request& r) { (void)protocol::write_message(s, kKey.key, protocol::kResponseLabel, reply_to(r)); }, ""},
      {"protocol 3",
       [](auto& s, const Request& r) {
         auto out = reply_to(r);
         out.protocol = 3;
         (void)protocol::write_message(s, kKey.key, protocol::kResponseLabel, out);
       },
       "native.tunServiceMismatch"},
      {"another id",
       [](auto& s, const Request&) {
         Response out;
         // The id has a plausible length but is not the one that was sent, so the reply must not
         // be taken as the answer.
         out.id = std::string(32, 'f');
         (void)protocol::write_message(s, kKey.key, protocol::kResponseLabel, out);
       },
       "native.tunServiceMismatch"},
      {"sealed as a request",
       [](auto& s, const Request& r) { (void)protocol::write_message(s, kKey.key, protocol::kRequestLabel, reply_to(r)); },
       "native.tunAuthFailed"},
      {"length 27", [](auto& s, const Request&) { (void)s.write_all(std::span<const std::uint8_t>((const std::uint8_t*)"\0\0\0\x1b", 4)); },
       "native.tunMessageLengthInvalid"},
      {"no running member",
       [](auto& s, const Request& r) { (void)protocol::write_frame(s, kKey.key, protocol::kResponseLabel, R"({"id":")" + r.id + R"(","protocol":4})"); },
       "native.tunMessageInvalid"},
      {"closed without a reply", [](auto&, const Request&) {}, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    Peer peer(c.answer);
    auto r = service_client::exchange(kKey, Action{Action::Status{}}, service_client::kShortTimeouts, peer.port());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_TRUE(r->running);
      EXPECT_FALSE(r->ready);  // absent members read as false and empty
      EXPECT_TRUE(r->logs.empty());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// The same reply is read in two ways: exchange hands it over with its error member filled in,
// while call turns that member into the failure itself.
TEST(ServiceClient, ReplyErrorsAreFailuresOnlyForCall) {
  auto answer = [](protocol::FdStream& s, const Request& r) {
    auto out = reply_to(r);
    out.error = "native.tunSessionExists";
    (void)protocol::write_message(s, kKey.key, protocol::kResponseLabel, out);
  };
  {
    Peer peer(answer);
    auto r = service_client::exchange(kKey, Action{Action::Status{}}, service_client::kLongTimeouts, peer.port());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "native.tunSessionExists");
  }
  {
    Peer peer(answer);
    auto r = service_client::call(kKey, Action{Action::Status{}}, peer.port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "native.tunSessionExists");
  }
}

TEST(ServiceClient, NothingListening) {
  // A port just released by a listener of ours: nothing answers there.
  std::uint16_t port;
  {
    Peer probe([](auto&, const Request&) {});
    port = probe.port();
    // Connect once so the peer's accept returns and its thread ends.
    (void)service_client::exchange(kKey, Action{Action::Status{}}, service_client::kShortTimeouts, port);
  }
  // The probe's scope has ended, so its listener is closed and the refused connection must read as
  // the service not running.
  auto r = service_client::exchange(kKey, Action{Action::Status{}}, service_client::kShortTimeouts, port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "native.tunServiceNotRunning");
  // A request too large to send fails before anything is written.
  zv::json big = zv::json::object();
  // This string alone is as long as the plaintext limit, so the JSON around it pushes the request
  // over.
  big["x"] = std::string(protocol::kMaxPlaintext, 'a');
  // The destructor waits for a connection, so this case also relies on exchange connecting before
  // it refuses the size.
  Peer peer([](auto&, const Request&) {});
  auto large = service_client::exchange(kKey, Action{Action::Start{big, std::string(32, 'a'), false}},
                                        service_client::kShortTimeouts, peer.port());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "native.tunRequestTooLarge");
}

}  // namespace
