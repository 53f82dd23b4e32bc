// The socket stream looks for bytes before it waits, by itself or through the loop's own read or peek,
// and a wait holds no buffer. These check on a real loopback connection that no bytes, end or reset are
// missed that way, including bytes whose event the loop took while nobody waited.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/net.hpp"

namespace {

using namespace std::chrono_literals;
using zv::engine::SocketStream;
using zv::engine::task;
namespace asio = boost::asio;
using asio::ip::tcp;

// One connection: our stream on a one-thread loop, as every engine loop is, and a plain peer socket the
// test drives from its own thread.
struct Pair {
  asio::io_context io{1};
  asio::io_context peer_io;
  tcp::socket peer{peer_io};
  std::unique_ptr<SocketStream> ours;
  std::vector<std::thread> helpers;

  Pair() {
    tcp::acceptor acceptor(peer_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket mine(io);
    mine.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    peer.set_option(tcp::no_delay(true));
    ours = std::make_unique<SocketStream>(std::move(mine));
  }
  ~Pair() {
    for (auto& t : helpers) t.join();
  }

  // Runs `body` on our loop until it finishes; false when it did not within the limit.
  template <typename F>
  bool run(F body, std::chrono::seconds limit = 10s) {
    bool done = false;
    asio::co_spawn(io, [&]() -> task<void> {
      co_await body();
      done = true;
    }, asio::detached);
    io.run_for(limit);
    return done;
  }

  void send_later(std::string bytes, std::chrono::milliseconds after) {
    helpers.emplace_back([this, bytes = std::move(bytes), after] {
      std::this_thread::sleep_for(after);
      asio::write(peer, asio::buffer(bytes));
    });
  }
};

task<std::string> read_exactly(SocketStream& s, size_t n) {
  std::string got;
  char buf[64];
  while (got.size() < n) {
    size_t k = co_await s.read_some(asio::buffer(buf, std::min(sizeof buf, n - got.size())));
    if (k == 0) break;
    got.append(buf, k);
  }
  co_return got;
}

TEST(SocketStream, BytesThatComeAfterAReadFoundNoneAreRead) {
  Pair p;
  // Each answer comes a moment after the question, so each read first finds nothing and waits.
  std::thread peer([&] {
    char q[1];
    for (int i = 0; i < 50; ++i) {
      boost::system::error_code ec;
      asio::read(p.peer, asio::buffer(q), ec);
      if (ec) return;
      std::this_thread::sleep_for(1ms);
      asio::write(p.peer, asio::buffer(std::string(1, static_cast<char>('a' + i % 26))));
    }
  });
  std::string answers;
  bool done = p.run([&]() -> task<void> {
    for (int i = 0; i < 50; ++i) {
      co_await p.ours->write_all(asio::buffer("?", 1));
      answers += co_await read_exactly(*p.ours, 1);
    }
  });
  if (!done) {
    boost::system::error_code ec;
    p.peer.shutdown(tcp::socket::shutdown_both, ec);
  }
  peer.join();
  ASSERT_TRUE(done) << "a read waited for bytes that had come";
  ASSERT_EQ(answers.size(), 50U);
  EXPECT_EQ(answers.substr(0, 3), "abc");
}

TEST(SocketStream, BytesWhoseEventCameWhileNobodyWaitedAreNotMissed) {
  // The loop takes the event of these bytes while the reader is busy elsewhere; a wait that counted on
  // a new event would sleep until bytes that never come. A read that filled its buffer and one that came
  // up short take different ways to the next wait.
  struct Case {
    bool via_wait;
    size_t first_buffer;
  };
  for (Case c : {Case{true, 5}, Case{true, 64}, Case{false, 5}, Case{false, 64}}) {
    Pair p;
    p.send_later("first", 0ms);
    std::string first, second;
    bool done = p.run([&]() -> task<void> {
      char buf[64];
      while (first.size() < 5) {
        size_t n = co_await p.ours->read_some(asio::buffer(buf, c.first_buffer - first.size()));
        if (n == 0) co_return;
        first.append(buf, n);
      }
      p.send_later("second", 0ms);
      asio::steady_timer busy(p.io, 200ms);
      co_await busy.async_wait(asio::use_awaitable);
      if (c.via_wait) co_await p.ours->wait_readable();
      second = co_await read_exactly(*p.ours, 6);
    });
    ASSERT_TRUE(done) << (c.via_wait ? "wait_readable" : "read_some") << " after a read into " << c.first_buffer
                      << " bytes missed bytes already there";
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second");
  }
}

TEST(SocketStream, TheEndAndAResetReachTheReaderThroughAWait) {
  // Either before the wait (after a read that filled its buffer, so the wait looks first) or while it
  // waits (on a fresh stream).
  struct Case {
    const char* name;
    bool reset;
    bool before_wait;
  };
  for (Case c : {Case{"end", false, false}, Case{"reset", true, false}, Case{"end before", false, true},
                 Case{"reset before", true, true}}) {
    Pair p;
    if (c.before_wait) asio::write(p.peer, asio::buffer("x", 1));
    p.helpers.emplace_back([&p, c] {
      std::this_thread::sleep_for(50ms);
      if (c.reset) p.peer.set_option(asio::socket_base::linger(true, 0));
      boost::system::error_code ec;
      p.peer.close(ec);
    });
    size_t first = 99, again = 99;
    bool threw = false;
    bool done = p.run([&]() -> task<void> {
      char buf[16];
      if (c.before_wait) {
        size_t got = co_await p.ours->read_some(asio::buffer(buf, 1));
        if (got != 1) co_return;
        asio::steady_timer later(p.io, 200ms);
        co_await later.async_wait(asio::use_awaitable);
      }
      co_await p.ours->wait_readable();
      try {
        first = co_await p.ours->read_some(asio::buffer(buf));
        again = co_await p.ours->read_some(asio::buffer(buf));
      } catch (const boost::system::system_error& e) {
        threw = e.code() == asio::error::connection_reset;
      }
    });
    ASSERT_TRUE(done) << c.name;
    if (c.reset) {
      EXPECT_TRUE(threw) << c.name << ": a reset reads as a plain end";
    } else {
      EXPECT_EQ(first, 0U) << c.name;
      EXPECT_EQ(again, 0U) << c.name;
    }
  }
}

}  // namespace
