// The bytes a TLS layer has read from the stream under it and not yet taken as records. Filled in large
// reads (straight from the socket, without a trip through the event loop, when the stream under it is a
// plain socket), and held only while it carries bytes, so an idle connection keeps no buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/net.hpp"

namespace zv::engine {

class ReadAhead {
 public:
  enum class Filled { more, later, end, failed };

  [[nodiscard]] char* data() { return buf_.get() + start_; }
  [[nodiscard]] size_t size() const { return end_ - start_; }
  // Drops `n` bytes from the front. The bytes stay where they are until the next fill, so a layer may
  // keep using what it decrypted in place there.
  void consume(size_t n) { start_ += n; }
  // Puts `bytes` in front of whatever is read next (bytes another layer read past its end).
  void assign(std::string_view bytes);
  // The unread bytes, handing the buffer back.
  [[nodiscard]] std::string take();
  // Gives the buffer back; only while it holds no unread bytes.
  void release();

  // Takes what has arrived without waiting (one system call on a plain socket). Later when nothing
  // has, when the stream under us is not a plain socket, or when a wait on it ran last (that wait may
  // have kept an error for its next read to throw).
  Filled take_now(Stream& inner);
  // Reads more: what is there already, else, when `wait`, the next bytes to come. With nothing left
  // over the buffer goes back before the wait. Throws what a read without waiting met.
  task<Filled> fill(Stream& inner, bool wait);
  // The caller waited on the stream under us itself.
  void waited() { waited_ = true; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  void make_room();

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
  bool waited_ = false;  // the stream under us was waited on and not read since
  boost::system::error_code failed_;
};

}  // namespace zv::engine
