#include "engine/net.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zv::engine {

std::string Destination::host() const { return is_domain() ? domain : address.to_string(); }

std::string Destination::to_string() const {
  if (!is_domain() && address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", host(), port);
}

Destination Destination::parse_host(std::string_view host, uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (!ec) return from(unmap(a), port);
  std::string d(host);
  while (!d.empty() && d.back() == '.') d.pop_back();
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Destination{std::move(d), {}, port};
}

ip_address unmap(const ip_address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

const char* network_name(Network n) { return n == Network::tcp ? "tcp" : "udp"; }

task<size_t> SocketStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

task<void> SocketStream::write_all(asio::const_buffer buffer) {
  co_await asio::async_write(socket_, buffer, asio::use_awaitable);
}

void SocketStream::shutdown_write() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void SocketStream::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace zv::engine
