// The relay's buffer grows while reads fill it, so a bulk transfer moves in few large writes. A layer
// that hands out whole records stops a read short of the buffer's end when the next record does not fit;
// such reads must still count as full.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/connection.hpp"
#include "engine/base/loop_loads.hpp"
#include "engine/base/stream.hpp"

namespace {

namespace asio = boost::asio;
using zv::engine::task;

// Hands out `payload` in whole 2 KiB records, as many as fit with a byte to spare (a TLS record's
// content type needs one), and always has more at once; then the end.
struct RecordSource : zv::engine::Stream {
  std::string payload;
  size_t at = 0;
  task<size_t> read_some(asio::mutable_buffer b) override {
    constexpr size_t kRecord = 2048;
    size_t fit = b.size() > kRecord ? (b.size() - 1) / kRecord * kRecord : b.size();
    size_t n = std::min(fit, payload.size() - at);
    std::copy_n(payload.data() + at, n, static_cast<char*>(b.data()));
    at += n;
    co_return n;
  }
  bool readable_now() override { return true; }
  task<void> write_all(asio::const_buffer) override { co_return; }
  void shutdown_write() override {}
  void close() override {}
};

// Keeps what is written and the size of each write; its own reads end at once.
struct Sink : zv::engine::Stream {
  std::string got;
  std::vector<size_t> writes;
  task<size_t> read_some(asio::mutable_buffer) override { co_return 0; }
  task<void> write_all(asio::const_buffer b) override {
    got.append(static_cast<const char*>(b.data()), b.size());
    writes.push_back(b.size());
    co_return;
  }
  void shutdown_write() override {}
  void close() override {}
};

TEST(Relay, ReadsOfWholeRecordsThatStopShortOfTheBufferStillGrowIt) {
  RecordSource source;
  for (size_t i = 0; source.payload.size() < (8u << 20); ++i) source.payload += static_cast<char>('a' + i % 23);
  Sink sink;
  zv::engine::TrackedConnection counters;
  std::atomic<uint64_t> up{0}, down{0};
  asio::io_context io{1};
  bool done = false;
  asio::co_spawn(io, [&]() -> task<void> {
    co_await zv::engine::relay(source, sink, counters, up, down,
                               zv::engine::RelayTiming{std::chrono::seconds(30), std::chrono::seconds(30), 256 * 1024});
    done = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.got, source.payload);
  EXPECT_EQ(up.load(), source.payload.size());
  // Grown to the most, whole records of it: a buffer stuck at its first size writes 14 KiB each time.
  EXPECT_EQ(*std::max_element(sink.writes.begin(), sink.writes.end()), (256u * 1024 - 1) / 2048 * 2048);
}

}  // namespace

// ---- Writes handed to another loop ----
//
// Once a download fills its largest buffer, the writes into a client's socket leave from another loop of
// the engine while the relay's own loop reads on. These run the relay on one loop of a group of two, as
// the engine's loops are, with a real loopback client the test drives from its own thread.

namespace handoff {

using namespace std::chrono_literals;
using zv::engine::HeldArray;
using zv::engine::LoopGroup;
using zv::engine::LoopLoads;
using zv::engine::SocketStream;
using tcp = asio::ip::tcp;

// Bytes without end (or `limit` of them), each read as full as the buffer and more at once; or, with
// `short_every`, every so many reads short with nothing more at once after it, as a source that runs dry.
struct Source : zv::engine::Stream {
  size_t limit = SIZE_MAX;
  size_t short_every = 0;
  size_t at = 0, reads = 0;
  bool closed = false, dry = false;
  static char byte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }
  task<size_t> read_some(asio::mutable_buffer b) override {
    if (closed) throw boost::system::system_error(asio::error::operation_aborted);
    size_t n = std::min(b.size(), limit - at);
    if (short_every != 0 && ++reads % short_every == 0) {
      n = std::min<size_t>(n, 1500);
      dry = true;
    }
    auto* p = static_cast<char*>(b.data());
    for (size_t i = 0; i < n; ++i) p[i] = byte(at + i);
    at += n;
    co_return n;
  }
  bool readable_now() override { return !std::exchange(dry, false); }
  task<void> write_all(asio::const_buffer) override { co_return; }
  void shutdown_write() override {}
  void close() override { closed = true; }
};

// Sockets this process holds open (the loops' own descriptors come when first used, so are not counted).
size_t open_sockets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

struct Group {
  asio::io_context own{1}, other{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> w1, w2;
  std::thread t1, t2;
  Group() {
    LoopGroup::join({&own, &other});
    w1.emplace(own.get_executor());
    w2.emplace(other.get_executor());
    t1 = std::thread([this] { own.run(); });
    t2 = std::thread([this] { other.run(); });
  }
  ~Group() {
    w1.reset();
    w2.reset();
    own.stop();
    other.stop();
    t1.join();
    t2.join();
  }
};

enum class Client { reads_all, stops_reading, resets };

struct Case {
  const char* what;
  size_t bytes;       // what the source has (SIZE_MAX: no end)
  Client client;
  bool closed_from_outside;  // the connection is closed from elsewhere, as the dashboard does
  size_t short_every = 0;    // the source runs dry after every so many reads
};

TEST(Relay, WritesHandedToAnotherLoopArriveInOrderAndEndWithTheConnection) {
  const Case cases[] = {
      {"a whole download, its end after the last byte", 24u << 20, Client::reads_all, false},
      // After the source runs dry, the stream's own loop writes again once the other has nothing left to
      // write, and hands over behind what it has: the bytes stay in order either way.
      {"a download whose source runs dry now and then", 24u << 20, Client::reads_all, false, 5},
      {"a client that stops reading, the connection closed from elsewhere", SIZE_MAX, Client::stops_reading, true},
      {"a client that resets in the middle", SIZE_MAX, Client::resets, false},
      {"an end behind bytes a client never reads", (12u << 20) + (512u << 10), Client::stops_reading, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = std::make_unique<Group>();
    asio::io_context client_io;
    size_t sockets_before = open_sockets();
    int64_t held_before = zv::engine::held_buffer_bytes();
    tcp::acceptor acceptor(client_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    // Small buffers on both sides, so that a client that stops reading holds the writer up soon.
    client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    tcp::socket accepted = acceptor.accept();
    accepted.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    auto ours = std::make_unique<SocketStream>(tcp::socket(g->own, tcp::v4(), accepted.release()));
    acceptor.close();
    Source source;
    source.limit = c.bytes;
    source.short_every = c.short_every;
    zv::engine::TrackedConnection counters;
    std::atomic<uint64_t> up{0}, down{0};
    std::promise<void> ended;
    asio::co_spawn(g->own, [&]() -> task<void> {
      co_await zv::engine::relay(*ours, source, counters, up, down,
                                 zv::engine::RelayTiming{30s, c.bytes == SIZE_MAX ? 30s : 300ms, 256 * 1024});
      ended.set_value();
    }, asio::detached);

    // The client's side, on this thread.
    std::string got;
    std::vector<char> chunk(1 << 16);
    boost::system::error_code ec;
    // The writes move after 1 MiB that came without a wait; the clients that stop do so well after that.
    size_t want = c.client == Client::reads_all ? c.bytes : 12u << 20;
    // A client that reads only once its receive queue is half full keeps the other loop writing into a
    // full socket when the source runs dry, so what comes after must wait behind it. The system holds
    // each read back until then (or the end).
    if (c.short_every != 0) {
      int half = 32 * 1024;
      ASSERT_EQ(::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &half, sizeof half), 0);
    }
    while (got.size() < want && !ec) {
      size_t n = client.read_some(asio::buffer(chunk), ec);
      got.append(chunk.data(), n);
    }
    ASSERT_FALSE(ec) << ec.message();
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], Source::byte(i)) << "at " << i;
    }
    if (c.client == Client::reads_all) {
      // The end comes after the last byte, then our closing of our side ends the relay.
      size_t n = client.read_some(asio::buffer(chunk), ec);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(ec, asio::error::eof);
      client.shutdown(tcp::socket::shutdown_send);
    } else if (c.client == Client::resets) {
      client.set_option(asio::socket_base::linger(true, 0));
      client.close();
    }
    if (c.closed_from_outside) asio::post(g->own, [&] { ours->close(); });
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    if (c.client == Client::reads_all) {
      EXPECT_EQ(down.load(), c.bytes);
    }
    // The writes left from the other loop (a handed-off socket's close no longer ends it alone).
    std::promise<bool> handed;
    asio::post(g->own, [&] { handed.set_value(!ours->close_ends_write()); });
    EXPECT_TRUE(handed.get_future().get());
    if (c.client == Client::stops_reading) {
      // Our side lets go of the connection, though the client has not read what was on the way: at once
      // when it was closed from elsewhere, after the half-close limit behind an end.
      auto until = std::chrono::steady_clock::now() + 5s;
      while (open_sockets() != sockets_before + 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(open_sockets(), sockets_before + 1);
    }
    if (c.client != Client::resets && c.bytes == SIZE_MAX) {
      // The client learns of the end: what was on the way, then the end or a reset.
      client.non_blocking(false);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!ec && std::chrono::steady_clock::now() < until) client.read_some(asio::buffer(chunk), ec);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    std::promise<void> gone;
    asio::post(g->own, [&] {
      ours.reset();
      gone.set_value();
    });
    gone.get_future().wait();
    boost::system::error_code ignored;
    client.close(ignored);
    // The other loop, still running, lets go of its duplicate and its buffers once it is done: at once
    // after a failure or a close from elsewhere, after the half-close limit behind unread bytes.
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((open_sockets() != sockets_before || zv::engine::held_buffer_bytes() != held_before) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(open_sockets(), sockets_before);
    EXPECT_EQ(zv::engine::held_buffer_bytes(), held_before);
  }
}

// Full reads, except the read numbered `short_at`, which has a few bytes; the source is dry after it
// until the relay waits for it. The read numbered `signal_at` makes `signal` readable.
struct PausingSource : zv::engine::Stream {
  size_t limit = 0, short_at = 0, signal_at = 0, at = 0, reads = 0;
  bool dry = false;
  int signal = ::eventfd(0, EFD_CLOEXEC);
  PausingSource() = default;
  PausingSource(const PausingSource&) = delete;
  PausingSource& operator=(const PausingSource&) = delete;
  ~PausingSource() override { ::close(signal); }
  task<size_t> read_some(asio::mutable_buffer b) override {
    size_t n = std::min(b.size(), limit - at);
    if (++reads == short_at) {
      n = std::min<size_t>(n, 1500);
      dry = true;
    }
    if (reads == signal_at) {
      uint64_t one = 1;
      (void)::write(signal, &one, sizeof one);
    }
    auto* p = static_cast<char*>(b.data());
    for (size_t i = 0; i < n; ++i) p[i] = Source::byte(at + i);
    at += n;
    co_return n;
  }
  bool readable_now() override { return !dry; }
  task<void> wait_readable() override {
    dry = false;
    co_return;
  }
  task<void> write_all(asio::const_buffer) override { co_return; }
  void shutdown_write() override {}
  void close() override {}
};

// Out of a long run the stream's own loop writes again, but only once the other loop has written all it
// was given: here the other loop is held up, so a read after the source ran dry must queue behind the two
// buffers it holds rather than go straight into the socket.
TEST(Relay, AReadAfterTheSourceRanDryIsWrittenBehindWhatTheOtherLoopStillHolds) {
  auto g = std::make_unique<Group>();
  // Let go also when an assertion leaves early, before the group's loops are joined.
  struct Release {
    std::promise<void> p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { now(); }
  } release;
  std::shared_future<void> released = release.p.get_future().share();
  asio::post(g->other, [released] { released.wait(); });

  asio::io_context client_io;
  tcp::acceptor acceptor(client_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  auto ours = std::make_unique<SocketStream>(tcp::socket(g->own, tcp::v4(), accepted.release()));
  acceptor.close();
  // Reads of 16 KiB, 64 KiB, then 256 KiB: the sixth completes 1 MiB without a wait, and the writes move
  // after it. The seventh and the short eighth go to the held-up loop; the ninth comes after the wait.
  PausingSource source;
  source.short_at = 8;
  source.signal_at = 9;
  source.limit = 16384 + 65536 + 5 * 262144 + 1500 + 262144;
  zv::engine::TrackedConnection counters;
  std::atomic<uint64_t> up{0}, down{0};
  std::promise<void> ended;
  asio::co_spawn(g->own, [&]() -> task<void> {
    co_await zv::engine::relay(*ours, source, counters, up, down,
                               zv::engine::RelayTiming{30s, 300ms, 256 * 1024});
    ended.set_value();
  }, asio::detached);

  // Read what the own loop writes until the relay has taken the ninth read, and then until our loop has
  // done with it what it does at once.
  std::string got;
  std::vector<char> chunk(1 << 16);
  boost::system::error_code ec;
  bool ninth = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!ninth && !ec) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{client.native_handle(), POLLIN, 0}, {source.signal, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[1].revents != 0) ninth = true;
    if (fds[0].revents != 0) got.append(chunk.data(), client.read_some(asio::buffer(chunk), ec));
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(ninth) << "the relay did not come to the read after the wait";
  std::promise<void> settled;
  asio::post(g->own, [&] { settled.set_value(); });
  settled.get_future().wait();

  release.now();
  while (got.size() < source.limit && !ec) {
    size_t n = client.read_some(asio::buffer(chunk), ec);
    got.append(chunk.data(), n);
  }
  // Failures go on to the end, which the relay's coroutine needs before its streams go.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got.size(), source.limit);
  size_t first_wrong = 0;
  while (first_wrong < got.size() && got[first_wrong] == Source::byte(first_wrong)) ++first_wrong;
  EXPECT_EQ(first_wrong, got.size()) << "the bytes are out of order from there";
  size_t n = client.read_some(asio::buffer(chunk), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  // The writes did move, so the order above was the guard's to keep.
  std::promise<bool> handed;
  asio::post(g->own, [&] { handed.set_value(!ours->close_ends_write()); });
  EXPECT_TRUE(handed.get_future().get());
  std::promise<void> gone;
  asio::post(g->own, [&] {
    ours.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

// A download between two plain sockets that stays bulk on a loop serving other connections goes on
// from a freer loop, through duplicates of both descriptors. Its bytes arrive whole and in order, the
// idle limit sees its progress from there, and the connection ends there as it would have here.
TEST(Relay, APlainDownloadMovedToAFreerLoopArrivesWholeAndEndsWithTheConnection) {
  enum class Peer { reads_all, stops_reading, resets };
  struct PlainCase {
    const char* what;
    bool busy;  // the relay's loop serves two more connections than the other
    Peer client;
  };
  const PlainCase cases[] = {
      {"a whole download from a busy loop, longer than the idle limit", true, Peer::reads_all},
      {"a whole download on a loop no busier than the other stays there", false, Peer::reads_all},
      {"a client that stops reading, the connection closed from elsewhere", true, Peer::stops_reading},
      {"a client that resets in the middle", true, Peer::resets},
  };
  constexpr size_t kBytes = 32u << 20;
  constexpr size_t kCheckAt = 16u << 20;
  // A splice into a reset socket raises it; the core ignores it, as here.
  ::signal(SIGPIPE, SIG_IGN);
  std::string bytes(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) bytes[i] = Source::byte(i);
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = std::make_unique<Group>();
    LoopLoads::Share held[2];
    if (c.busy) {
      for (auto& h : held) ASSERT_EQ(&LoopGroup::loop_for_accepted(g->own, h), &g->own);
    }
    asio::io_context io;
    size_t sockets_before = open_sockets();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io), server(io);
    // A small window, so that the client's pace holds the relay up and the source stays full.
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    client.connect(acceptor.local_endpoint());
    auto ours_client = std::make_unique<SocketStream>(tcp::socket(g->own, tcp::v4(), acceptor.accept().release()));
    server.connect(acceptor.local_endpoint());
    auto ours_server = std::make_unique<SocketStream>(tcp::socket(g->own, tcp::v4(), acceptor.accept().release()));
    acceptor.close();
    std::thread writer([&] {
      boost::system::error_code ec;
      for (size_t at = 0; at < kBytes && !ec; at += 1 << 20) asio::write(server, asio::buffer(bytes.data() + at, 1 << 20), ec);
      if (!ec) server.shutdown(tcp::socket::shutdown_send, ec);
    });
    zv::engine::TrackedConnection counters;
    std::atomic<uint64_t> up{0}, down{0};
    std::promise<void> ended;
    asio::co_spawn(g->own, [&]() -> task<void> {
      co_await zv::engine::relay(*ours_client, *ours_server, counters, up, down,
                                 zv::engine::RelayTiming{300ms, 300ms, 256 * 1024});
      ended.set_value();
    }, asio::detached);

    std::string got;
    std::vector<char> chunk(64 * 1024);
    boost::system::error_code ec;
    // At the client's pace the relay waits for the client, never for its source.
    auto read_to = [&](size_t want, bool paced) {
      while (got.size() < want && !ec) {
        size_t n = client.read_some(asio::buffer(chunk), ec);
        got.append(chunk.data(), n);
        if (paced) std::this_thread::sleep_for(1ms);
      }
    };
    // Ours: the client's and the server's ends and the relay's two; once moved, their duplicates. The
    // move comes after 4 MiB in a row from the source, which is full behind the client's pace.
    const size_t moved = sockets_before + 6;
    while (got.size() < kCheckAt && !ec && (!c.busy || open_sockets() != moved)) read_to(got.size() + 1, true);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(open_sockets(), c.busy ? moved : sockets_before + 4);
    if (c.client == Peer::reads_all) {
      // Paced past the idle limit a few times over from the busy loop, where the other loop counts the
      // progress.
      read_to(kBytes, c.busy);
      ASSERT_FALSE(ec) << ec.message();
      size_t n = client.read_some(asio::buffer(chunk), ec);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(ec, asio::error::eof);
      client.shutdown(tcp::socket::shutdown_send);
    } else if (c.client == Peer::resets) {
      client.set_option(asio::socket_base::linger(true, 0));
      client.close();
    } else {
      asio::post(g->own, [&] { ours_client->close(); });
    }
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    writer.join();  // the server's side learns of the end too: its writes fail
    ASSERT_LE(got.size(), kBytes);
    EXPECT_TRUE(std::string_view(bytes).substr(0, got.size()) == got) << "bytes out of order or lost";
    if (c.client == Peer::reads_all) {
      EXPECT_EQ(got.size(), kBytes);
      EXPECT_EQ(down.load(), kBytes);
    }
    std::promise<void> gone;
    asio::post(g->own, [&] {
      ours_client.reset();
      ours_server.reset();
      gone.set_value();
    });
    gone.get_future().wait();
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
    // The other loop closed its duplicates before the relay learnt that the direction had ended.
    EXPECT_EQ(open_sockets(), sockets_before);
    if (c.busy) {
      // The other loop no longer counts the moved direction: the next connection goes there.
      LoopLoads::Share next;
      EXPECT_EQ(&LoopGroup::loop_for_accepted(g->own, next), &g->other);
    }
  }
}

}  // namespace handoff

// Where the next accepted connection, the next moved writer and the next moved direction go.
TEST(LoopLoads, WorkGoesToTheLeastBusyLoopAndCountsAtOnce) {
  using zv::engine::LoopLoads;
  {
    // A burst of four accepts on loop 0: each sees the ones before it; two share the listener's loop
    // before the next goes to a free one.
    LoopLoads loads(4);
    std::vector<LoopLoads::Share> shares(4);
    std::vector<size_t> placed;
    for (auto& s : shares) placed.push_back(loads.place(0, s));
    EXPECT_EQ(placed, (std::vector<size_t>{0, 0, 1, 2}));
    // One that ends leaves room where it was; within one of the least busy, a connection stays.
    shares[0].release();
    LoopLoads::Share next;
    EXPECT_EQ(loads.place(0, next), 0u);
    LoopLoads::Share more;
    EXPECT_EQ(loads.place(1, more), 1u);
    EXPECT_EQ(loads.load(1), 2);
    more = LoopLoads::Share();
    EXPECT_EQ(loads.load(1), 1);
  }
  {
    // A writer never goes to its own loop while there is another; among equals the next after it.
    LoopLoads loads(3);
    LoopLoads::Share a, b, c, d;
    EXPECT_EQ(loads.place_apart(1, a), 2u);
    EXPECT_EQ(loads.place_apart(1, b), 0u);
    EXPECT_EQ(loads.place_apart(0, c), 1u);
    EXPECT_EQ(loads.place_apart(2, d), 0u);
    LoopLoads one(1);
    LoopLoads::Share e;
    EXPECT_EQ(one.place_apart(0, e), 0u);
    EXPECT_EQ(one.load(0), 0);
  }
  {
    // A moved direction goes only to a loop that serves at least two fewer, and counts there.
    LoopLoads loads(2);
    LoopLoads::Share a, b, c;
    (void)loads.place(0, a);
    EXPECT_EQ(loads.place_apart(0, c, 2), 0u);  // one apart: stays
    EXPECT_EQ(loads.load(0), 1);
    (void)loads.place(0, b);
    EXPECT_EQ(loads.place_apart(0, c, 2), 1u);
    EXPECT_EQ(loads.load(1), 1);
  }
}

// A client that reads its answer and closes is often on its next connection before the server's side
// of this one has ended: the connection stops counting on its loop once either direction ends, so the
// next one is not sent to another loop for it.
TEST(Relay, AConnectionStopsCountingOnItsLoopOnceEitherDirectionEnds) {
  using namespace std::chrono_literals;
  asio::io_context io{1};
  // Reads nothing until closed.
  struct Silent : zv::engine::Stream {
    asio::steady_timer until;
    explicit Silent(asio::io_context& io) : until(io, asio::steady_timer::time_point::max()) {}
    task<size_t> read_some(asio::mutable_buffer) override {
      co_await until.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return 0;
    }
    task<void> write_all(asio::const_buffer) override { co_return; }
    void shutdown_write() override {}
    void close() override { until.cancel(); }
  } server(io);
  RecordSource client;
  client.payload = std::string(1 << 20, 'x');
  zv::engine::LoopLoads loads(2);
  zv::engine::LoopLoads::Share share;
  ASSERT_EQ(loads.place(0, share), 0u);
  zv::engine::TrackedConnection counters;
  counters.loop_share = &share;
  std::atomic<uint64_t> up{0}, down{0};
  bool done = false;
  asio::co_spawn(io, [&]() -> task<void> {
    co_await zv::engine::relay(client, server, counters, up, down, zv::engine::RelayTiming{30s, 500ms, 256 * 1024});
    done = true;
  }, asio::detached);
  io.run_for(100ms);
  EXPECT_FALSE(done);  // the server's side still runs
  EXPECT_EQ(up.load(), client.payload.size());
  EXPECT_EQ(loads.load(0), 0);
  io.run_for(2s);
  EXPECT_TRUE(done);  // the half-close limit ended it
}
