// The relay's buffer grows while reads fill it, so a bulk transfer moves in few large writes. A layer
// that hands out whole records stops a read short of the buffer's end when the next record does not fit;
// such reads must still count as full.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/connection.hpp"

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
