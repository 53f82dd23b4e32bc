#include "src/diagnostics/tray_speed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "common/encoding.hpp"

namespace tray_speed {

zv::Result<Endpoint> new_endpoint() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zv::fail("native.trafficEndpointUnavailable");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return zv::fail("native.trafficEndpointUnavailable");
  }
  socklen_t length = sizeof address;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!named || address.sin_port == 0) return zv::fail("native.trafficPortUnreadable");

  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got <= 0) return zv::fail("native.trafficSecretFailed");
    filled += static_cast<size_t>(got);
  }
  Endpoint endpoint;
  endpoint.port = ntohs(address.sin_port);
  endpoint.secret = zv::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return endpoint;
}

void configure(const Endpoint& endpoint, zv::json& config) {
  if (!config["route"].is_object()) config["route"] = zv::json::object();
  config["route"]["find_process"] = true;
  config["experimental"] = {{"clash_api",
                             {{"external_controller", "127.0.0.1:" + std::to_string(endpoint.port)},
                              {"secret", endpoint.secret}}}};
}

http_fetch::Request request(const Endpoint& endpoint, std::string method, std::string_view path) {
  http_fetch::Request out;
  out.method = std::move(method);
  out.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + std::string(path);
  out.headers.emplace_back("Authorization", "Bearer " + endpoint.secret);
  out.follow_redirects = false;
  return out;
}

}  // namespace tray_speed
