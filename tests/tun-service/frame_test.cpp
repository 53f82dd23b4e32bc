// Sealed frames over real loopback TCP connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "tun-service/src/protocol.hpp"
#include "test_fd.hpp"

using namespace protocol;
using namespace std::chrono_literals;
using zv::json;

namespace {

using service_test::Fd;

// A listener on 127.0.0.1 with an ephemeral port and one connected pair from it.
struct Connection {
  Fd client;
  Fd server;

  // Connects before accepting on the same thread: the kernel completes a loopback handshake into
  // the listen queue, so connect returns although nobody is in accept yet. Checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  static Connection open() {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    // The port was left at 0, so bind picked a free one; reading the address back gives connect
    // the real port.
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Connection c;
    c.client = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    c.server = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(c.server.get(), 0);
    return c;
  }

  void send_raw(std::string_view bytes) const {
    FdStream out(client.get());
    ASSERT_TRUE(out.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
};

// Collects what a writer produces, so a test can change a byte before it goes on the wire.
struct BufferStream final : Stream {
  std::string data;
  zv::Status read_exact(std::span<std::uint8_t>) override { return zv::fail("write only"); }
  zv::Status write_all(std::span<const std::uint8_t> bytes) override {
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
};

// Fills the key with consecutive values from seed, wrapping at 256: key_of(1) is 1, 2, 3 and so
// on, and key_of(2) differs from it in every byte.
Key key_of(std::uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

const Key kKey = key_of(1);

// Returns a whole frame, length prefix included, ready for send_raw or for a test to cut or alter.
std::string sealed(std::string_view plaintext, std::string_view label = kRequestLabel, const Key& key = kKey) {
  BufferStream buf;
  EXPECT_TRUE(write_frame(buf, key, label, plaintext));
  return buf.data;
}

// Big-endian length prefix: 4194305 is 0x00400001 and gives the bytes 00 40 00 01.
std::string header(std::uint32_t length) {
  const char b[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
  // The explicit count is needed because a prefix can hold zero bytes, which would end a C string
  // early.
  return std::string(b, 4);
}

// Reads one request on the server side with a deadline, so a reader that wrongly waits for more bytes
// fails with a time-out instead of hanging the test.
zv::Result<Request> read_request(const Connection& c, std::string_view label = kRequestLabel, const Key& key = kKey) {
  FdStream in(c.server.get());
  in.set_read_deadline(FdStream::Clock::now() + 2s);
  return read_message<Request>(in, key, label);
}

const Request kHeartbeat{"00112233445566778899aabbccddeeff", 1'800'000'000, Action{Action::Heartbeat{"session-1"}}};

}  // namespace

TEST(Frames, RequestAndResponseRoundTrip) {
  auto c = Connection::open();
  FdStream client(c.client.get());
  ASSERT_TRUE(write_message(client, kKey, kRequestLabel, kHeartbeat));

  FdStream server(c.server.get());
  auto request = read_message<Request>(server, kKey, kRequestLabel);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request, kHeartbeat);

  Response response;
  response.id = request->id;
  response.running = true;
  response.session = "session-1";
  response.logs = {"2026-12-15 10:00:00  core started", "第二行"};
  response.core_sha256 = std::string(64, 'c');
  ASSERT_TRUE(write_message(server, kKey, kResponseLabel, response));
  auto back = read_message<Response>(client, kKey, kResponseLabel);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, response);
}

TEST(Frames, LayoutOnTheWire) {
  const std::string plaintext = kHeartbeat.to_json().dump();
  const std::string frame = sealed(plaintext);
  ASSERT_EQ(frame.size(), 4 + 12 + plaintext.size() + 16);
  // The prefix counts what follows it and not its own four bytes, so it is 28 more than the
  // plaintext size.
  EXPECT_EQ(frame.substr(0, 4), header(static_cast<std::uint32_t>(12 + plaintext.size() + 16)));
  EXPECT_EQ(frame.find(R"("heartbeat")"), std::string::npos);  // the JSON does not travel in the clear
  EXPECT_NE(sealed(plaintext).substr(4, 12), frame.substr(4, 12));  // a fresh nonce every frame
}

TEST(Frames, ChangedOrMisdirectedFramesFailAuthentication) {
  const std::string frame = sealed(kHeartbeat.to_json().dump());
  const size_t tag_start = frame.size() - 16;
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view label = kRequestLabel;
    Key key = kKey;
  };
  std::vector<Case> cases;
  // Bytes 4 to 15 are the nonce, the ciphertext starts at 16, and the last 16 bytes are the tag.
  // The length prefix is left alone, since changing it would exercise the length handling instead
  // of authentication.
  for (auto [name, at] : {std::pair{"nonce first", size_t{4}}, {"nonce last", size_t{15}}, {"ciphertext first", size_t{16}},
                          {"ciphertext last", tag_start - 1}, {"tag first", tag_start}, {"tag last", frame.size() - 1}}) {
    std::string changed = frame;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    cases.push_back({name, changed});
  }
  // The intact frame was sealed under the request label with kKey, so reading it with another
  // label or key must fail too. The last case is the reverse: a frame sealed under the response
  // label and read as a request.
  cases.push_back({"response label", frame, kResponseLabel});
  cases.push_back({"other key", frame, kRequestLabel, key_of(2)});
  cases.push_back({"response sealed, request expected", sealed(kHeartbeat.to_json().dump(), kResponseLabel)});
  for (const auto& c : cases) {
    auto conn = Connection::open();
    conn.send_raw(c.bytes);
    auto r = read_request(conn, c.label, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "native.tunAuthFailed") << c.name;
  }
}

TEST(Frames, LengthAndContentRefusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // L covers nonce, ciphertext and tag, so the accepted range is 28 (12 + 0 + 16) to 4194304. At
  // 28 the frame authenticates and then fails because empty text is not a request; at 4194304 the
  // length passes and the filler fails authentication. The cut at 40 bytes leaves the prefix, the
  // nonce and 24 bytes of ciphertext.
  const std::vector<Case> cases = {
      // Only the header is sent: a reader that went on to read the body would time out instead.
      {"L = 27", header(27), "native.tunMessageLengthInvalid"},
      {"L = 4194305", header(4194305), "native.tunMessageLengthInvalid"},
      {"L = 0", header(0), "native.tunMessageLengthInvalid"},
      {"L = 2^32 - 1", header(0xFFFFFFFFu), "native.tunMessageLengthInvalid"},
      {"L = 28, empty plaintext", sealed(""), "native.tunMessageInvalid"},
      {"L = 4194304 passes the bound", header(4194304) + std::string(4194304, 'x'), "native.tunAuthFailed"},
      {"response record where a request is expected", sealed(R"({"id":"x","protocol":4,"running":true})"),
       "native.tunMessageInvalid"},
      {"trailing data", sealed(kHeartbeat.to_json().dump() + "{}"), "native.tunMessageInvalid"},
      {"ends after two length bytes", header(100).substr(0, 2), "failed to fill whole buffer"},
      {"ends inside the body", sealed(kHeartbeat.to_json().dump()).substr(0, 40), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto conn = Connection::open();
    // A 4 MiB body may not fit in the socket buffers, so it is sent from another thread; otherwise
    // the write could block before the read begins.
    auto sender = std::async(std::launch::async, [&] {
      conn.send_raw(c.bytes);
      // Only the truncated cases close the sending side, which makes the reader see an end of
      // stream. The header-only cases stay open, so waiting for a body would run into the
      // deadline.
      if (c.expected == "failed to fill whole buffer") ::shutdown(conn.client.get(), SHUT_WR);
    });
    auto r = read_request(conn);
    sender.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

TEST(Frames, PlaintextLimitIsExact) {
  Request start{std::string(32, 'a'), 1, Action{Action::Start{json(""), "s", false}}};
  // The empty config already contributes its two quotes, and each x adds exactly one byte as it
  // needs no escape, so a string of kMaxPlaintext - base characters lands on the limit.
  const size_t base = start.to_json().dump().size();
  std::get<Action::Start>(start.action.value).config = json(std::string(kMaxPlaintext - base, 'x'));
  ASSERT_EQ(start.to_json().dump().size(), kMaxPlaintext);

  {
    auto conn = Connection::open();
    auto sender = std::async(std::launch::async, [&] {
      FdStream out(conn.client.get());
      return write_message(out, kKey, kRequestLabel, start);
    });
    auto r = read_request(conn);
    auto sent = sender.get();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, start);
  }
  {
    // One character more makes the plaintext kMaxPlaintext + 1 bytes, which the writer must
    // refuse.
    std::get<Action::Start>(start.action.value).config = json(std::string(kMaxPlaintext - base + 1, 'x'));
    auto conn = Connection::open();
    FdStream out(conn.client.get());
    auto sent = write_message(out, kKey, kRequestLabel, start);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "native.tunRequestTooLarge");
    // Closing the client lets recv return 0 for end of stream; with the connection open and empty
    // it would block, and a stray byte would make it return 1.
    conn.client.reset();
    // Nothing at all was written before the refusal.
    char byte;
    EXPECT_EQ(::recv(conn.server.get(), &byte, 1, 0), 0);
  }
}

// The connection stays open after the half frame, so only the deadline can end the read; a closed
// sender would give the short-read error instead.
TEST(Frames, DeadlineBoundsTheWholeMessage) {
  auto conn = Connection::open();
  const std::string frame = sealed(kHeartbeat.to_json().dump());
  conn.send_raw(frame.substr(0, frame.size() / 2));  // half a frame, then silence
  FdStream in(conn.server.get());
  in.set_read_deadline(FdStream::Clock::now() + 200ms);
  auto r = read_message<Request>(in, kKey, kRequestLabel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
}

TEST(Frames, WriteToAClosedPeerIsAnError) {
  auto conn = Connection::open();
  conn.server.reset();
  FdStream out(conn.client.get());
  out.set_write_timeout(2000ms);
  // The first writes may land in the socket buffer before the reset arrives; a later one must fail
  // with a system error text rather than a signal.
  zv::Status st;
  // st starts as success and the loop ends at the first failed write. The count keeps the test
  // finite if no write fails, and the assertion below then reports that.
  for (int i = 0; i < 100 && st; ++i) st = write_message(out, kKey, kRequestLabel, kHeartbeat);
  ASSERT_FALSE(st);
  // Timing decides whether the error is a broken pipe or a connection reset, so only the shared
  // part of the text is checked.
  EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
}
