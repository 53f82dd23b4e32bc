// Stream primitives the layers above a connection share: the deadline that bounds a handshake, reading a
// known number of bytes, the error a stream throws when its peer breaks a protocol, and a stream that
// yields bytes a handshake read past its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "engine/base/net.hpp"
#include "engine/base/timeout.hpp"

namespace zv::engine {

// Closes a stream when the time passes, so a peer that stalls a handshake cannot hold a dial forever.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::nanoseconds timeout);
  ~Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Watches `s` from now on (one stream at a time; the newest layer closes the ones under it).
  void watch(Stream* s) { stream_ = s; }
  void cancel();
  [[nodiscard]] bool expired() const { return expired_; }

 private:
  Stream* stream_ = nullptr;
  bool expired_ = false;
  Timeout limit_;
};

// Runs a handshake step, turning exceptions and an expired deadline into one error text.
std::string handshake_error(const Deadline& d, const std::exception& e);

// Bytes held right now by the buffers of stream layers that give them back while a connection is idle
// (the relay's copy buffer, HTTP/2, gRPC and multiplex frames), over the whole process: idle connections
// add nothing, which tests and benches read here.
[[nodiscard]] int64_t held_buffer_bytes();
void count_held_bytes(int64_t delta);

template <class T>
struct HeldAllocator {
  using value_type = T;
  HeldAllocator() = default;
  template <class U>
  HeldAllocator(const HeldAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    count_held_bytes(static_cast<int64_t>(n * sizeof(T)));
    return p;
  }
  void deallocate(T* p, size_t n) {
    count_held_bytes(-static_cast<int64_t>(n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const HeldAllocator&, const HeldAllocator&) { return true; }
};

// A growing byte buffer counted in `held_buffer_bytes`.
using HeldBytes = std::basic_string<char, std::char_traits<char>, HeldAllocator<char>>;
// Gives the buffer's storage back (clear() keeps it).
inline void release(HeldBytes& b) { HeldBytes().swap(b); }

// A fixed byte buffer counted in `held_buffer_bytes`.
struct HeldArrayDelete {
  size_t size = 0;
  void operator()(char* p) const {
    count_held_bytes(-static_cast<int64_t>(size));
    delete[] p;
  }
};
using HeldArray = std::unique_ptr<char[], HeldArrayDelete>;
[[nodiscard]] HeldArray take_held(size_t n);

// Reads until exactly `n` bytes are in `buf` (appending); false at the end of the stream.
task<bool> read_at_least(Stream& s, std::string& buf, size_t n);
task<bool> read_at_least(Stream& s, HeldBytes& buf, size_t n);

// The error a stream throws when its peer breaks the protocol after the handshake (streams report
// failures as boost::system::system_error, which the relay expects).
[[nodiscard]] boost::system::system_error stream_error(const std::string& what);
// An error's text for the log: what a stream error says, or the failure's text, without the code numbers
// and source location Boost appends.
[[nodiscard]] std::string stream_error_text(const boost::system::system_error& e);
// The same for any exception: stream errors as above, others by their own text.
[[nodiscard]] std::string error_text(const std::exception& e);

// A stream that first yields `prefix` (bytes a handshake read past its end).
[[nodiscard]] StreamPtr with_prefix(StreamPtr s, std::string prefix);

}  // namespace zv::engine
