// A peer made of the fuzzer's bytes: reads yield the input in chunks of a chosen size and then the end of
// the stream; writes are kept, so a target can look at what the code under test sent. Everything runs on
// one io_context per input, so a read that never ends shows up as a libFuzzer timeout.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "engine/base/net.hpp"

namespace fuzz {

namespace asio = zv::engine::asio;
template <class T>
using task = zv::engine::task<T>;

class Peer final : public zv::engine::Stream {
 public:
  // `chunk` bounds each read (0: no bound). `before_first_read` may put bytes ahead of the input once
  // the code under test has written its opening (a handshake answer that depends on it).
  Peer(std::string input, size_t chunk, std::string* sent = nullptr)
      : in_(std::move(input)), chunk_(chunk), sent_(sent) {}

  std::function<std::string(const std::string& sent)> before_first_read;

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    if (before_first_read) {
      in_.insert(0, before_first_read(written_));
      before_first_read = nullptr;
    }
    size_t n = std::min(b.size(), in_.size() - pos_);
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  task<void> write_all(asio::const_buffer b) override {
    if (closed_) throw boost::system::system_error(asio::error::broken_pipe);
    written_.append(static_cast<const char*>(b.data()), b.size());
    if (sent_ != nullptr) *sent_ = written_;
    co_return;
  }
  void shutdown_write() override {}
  void close() override { closed_ = true; }

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t chunk_;
  std::string* sent_;
  std::string written_;
  bool closed_ = false;
};

// Read sizes the first input byte picks among: single bytes, small odd pieces, typical and whole.
inline size_t chunk_for(uint8_t selector) {
  static constexpr size_t kChunks[] = {0, 1, 7, 4096};
  return kChunks[selector & 3];
}

// Reads a stream to its end or its first error, the way the relay would.
inline task<void> drain(zv::engine::Stream& s) {
  char buf[8192];
  try {
    while (co_await s.read_some(asio::buffer(buf)) > 0) {
    }
  } catch (const std::exception&) {
  }
}

}  // namespace fuzz
