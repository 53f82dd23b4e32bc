// Boost.Asio opens and accepts sockets without SOCK_CLOEXEC, so any program started meanwhile (xclip,
// xdg-open, the core) would inherit them and keep a listening port bound after we closed it. Every
// socket we open through Asio goes through these.
#pragma once

#include <fcntl.h>

#include <boost/system/error_code.hpp>

namespace zv {

// Marks `fd` close-on-exec; a descriptor that is already is left alone.
inline void set_cloexec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Opens an Asio socket or acceptor for `protocol` and marks it close-on-exec at once.
template <class Socket, class Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  boost::system::error_code ec;
  socket.open(protocol, ec);
  if (!ec) set_cloexec(socket.native_handle());
  return ec;
}

}  // namespace zv
