/*
 * Buffers raw bytes between a stream and the layer that parses them, with the unread part lying
 * between start_ and end_. A fill first tries a non-blocking recv and falls back to an awaited
 * read only when that yields nothing and the caller agrees to wait.
 */
#include "engine/transport/read_ahead.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zv::engine {

// Frees the old buffer before copying, so `bytes` must not point into it.
void ReadAhead::assign(std::string_view bytes) {
  release();
  if (bytes.empty()) return;
  cap_ = std::max(kSize, bytes.size());
  buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  std::memcpy(buf_.get(), bytes.data(), bytes.size());
  end_ = bytes.size();
}

std::string ReadAhead::take() {
  std::string left(data(), size());
  release();
  return left;
}

void ReadAhead::release() {
  buf_.reset();
  cap_ = start_ = end_ = 0;
}

// Leaves at least one free byte after end_; a zero-length read would look like end of stream. With
// cap_ 65536, start_ 60000 and end_ 65536, 5536 bytes move to the front and 60000 become free.
void ReadAhead::make_room() {
  if (size() == 0) {
    start_ = end_ = 0;
  } else if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, size());
    end_ -= start_;
    start_ = 0;
  }
  if (!buf_) {
    cap_ = kSize;
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  } else if (end_ == cap_) {
    // A record larger than what is buffered: grow.
    auto bigger = std::make_unique_for_overwrite<char[]>(cap_ * 2);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
}

ReadAhead::Filled ReadAhead::take_now(Stream& inner) {
  if (failed_) return Filled::failed;
  tcp::socket* sock = waited_ ? nullptr : inner.socket();
  if (sock == nullptr) return Filled::later;
  make_room();
  ssize_t n = ::recv(sock->native_handle(), buf_.get() + end_, cap_ - end_, MSG_DONTWAIT);
  if (n > 0) {
    end_ += static_cast<size_t>(n);
    return Filled::more;
  }
  if (n == 0) return Filled::end;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Filled::later;
  // Kept until fill throws it; until then each take_now reports failed without touching the
  // socket.
  failed_ = boost::system::error_code(errno, boost::system::system_category());
  return Filled::failed;
}

task<ReadAhead::Filled> ReadAhead::fill(Stream& inner, bool wait) {
  Filled f = take_now(inner);
  if (f == Filled::failed) throw boost::system::system_error(std::exchange(failed_, {}));
  if (f != Filled::later || !wait) co_return f;
  // With nothing left over the buffer goes back before the wait, also after a read that filled it: the
  // stream under us may have held exactly that much.
  if (size() == 0 && !waited_) {
    release();
    co_await inner.wait_readable();
  }
  // The read below collects any error the wait kept, so direct recv is allowed again.
  waited_ = false;
  make_room();
  size_t n = co_await inner.read_some(asio::buffer(buf_.get() + end_, cap_ - end_));
  if (n == 0) co_return Filled::end;
  end_ += n;
  co_return Filled::more;
}

}  // namespace zv::engine
