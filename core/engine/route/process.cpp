#include "engine/route/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace zv::engine {

namespace {

struct DiagAnswer {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

void put_address(const ip_address& a, int family, __be32* out) {
  std::memset(out, 0, 16);
  if (family == AF_INET) {
    auto b = unmap(a).to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
  } else {
    auto v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(out, b.data(), 16);
  }
}

std::optional<DiagAnswer> query(int family, int protocol, const ip_address& src, uint16_t sport, const ip_address& dst,
                                uint16_t dport) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  msg.req.idiag_states = 0xFFFFFFFF;
  msg.req.id.idiag_sport = htons(sport);
  msg.req.id.idiag_dport = htons(dport);
  put_address(src, family, msg.req.id.idiag_src);
  put_address(dst, family, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  std::optional<DiagAnswer> out;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == sizeof msg) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      int len = static_cast<int>(n);
      for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          out = DiagAnswer{d->idiag_uid, d->idiag_inode};
          break;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

bool has_socket(int pid, const std::string& target) {
  int dfd = ::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  char link[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
    if (n > 0 && static_cast<size_t>(n) == target.size() && std::memcmp(link, target.data(), target.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::optional<int> ProcessFinder::pid_of_inode(uint64_t inode) {
  const std::string target = fmt::format("socket:[{}]", inode);
  std::deque<int> recent;
  {
    std::lock_guard lock(mu_);
    recent = recent_;
  }
  auto remember = [&](int pid) {
    std::lock_guard lock(mu_);
    std::erase(recent_, pid);
    recent_.push_front(pid);
    if (recent_.size() > 16) recent_.pop_back();
  };
  for (int pid : recent) {
    if (has_socket(pid, target)) {
      remember(pid);
      return pid;
    }
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<int> found;
  // The engine is rarely the application (only when it dials its own inbound), and it may hold tens of
  // thousands of descriptors: reading them all for every new connection made busy servers quadratic.
  // Its own descriptors are read last.
  const long self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == self) continue;
    if (has_socket(static_cast<int>(pid), target)) {
      found = static_cast<int>(pid);
      break;
    }
  }
  ::closedir(proc);
  if (!found && has_socket(static_cast<int>(self), target)) found = static_cast<int>(self);
  if (found) remember(*found);
  return found;
}

std::optional<ProcessInfo> ProcessFinder::find(Network network, const ip_address& raw_source, uint16_t source_port,
                                               const ip_address& raw_local, uint16_t local_port) {
  ip_address source = unmap(raw_source), local = unmap(raw_local);
  int protocol = network == Network::tcp ? IPPROTO_TCP : IPPROTO_UDP;
  std::optional<DiagAnswer> a;
  std::vector<int> families;
  if (source.is_v4()) families = {AF_INET, AF_INET6};
  else families = {AF_INET6};
  for (int family : families) {
    a = query(family, protocol, source, source_port, local, local_port);
    // An unconnected UDP socket has no peer in its identity.
    if (!a && network == Network::udp) {
      a = query(family, protocol, source, source_port, source.is_v4() ? ip_address(asio::ip::address_v4::any())
                                                                    : ip_address(asio::ip::address_v6::any()),
                0);
    }
    if (a) break;
  }
  if (!a || a->inode == 0) return std::nullopt;
  ProcessInfo info;
  info.user_id = a->uid;
  if (auto pid = pid_of_inode(a->inode)) {
    info.pid = *pid;
    char path[4096];
    ssize_t n = ::readlink(fmt::format("/proc/{}/exe", *pid).c_str(), path, sizeof path - 1);
    if (n > 0) {
      info.path.assign(path, static_cast<size_t>(n));
      auto slash = info.path.rfind('/');
      info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
    }
  }
  return info;
}

}  // namespace zv::engine
