/*
 * Keeps one descriptor open on /dev/null as a reserve, which a listener that has run out can trade
 * for the chance to accept and drop one waiting connection.
 */
#include "engine/base/accept.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace zv::engine {

namespace {

// Opened while descriptors are still plentiful, given up only for a moment to refuse a connection.
std::mutex spare_mutex;
int spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

}  // namespace

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

task<void> refuse_pending(tcp::acceptor& acceptor) {
  {
    std::lock_guard lock(spare_mutex);
    if (spare_descriptor >= 0) ::close(spare_descriptor);
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    // The zero timeout keeps the lock brief, and a peer that already left cannot make accept4
    // block.
    if (::poll(&p, 1, 0) == 1) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    // Should this fail, the next call tries again.
    spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zv::engine
