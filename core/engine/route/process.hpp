// Finds the local process that owns the client end of a connection: the socket's inode and user come
// from netlink sock_diag, the process from the /proc/<pid>/fd links that point at that inode.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "engine/base/net.hpp"

namespace zv::engine {

class ProcessFinder {
 public:
  // `source` is the client's end, `local` ours. Blocking; call from the blocking pool.
  std::optional<ProcessInfo> find(Network network, const ip_address& source, uint16_t source_port,
                                  const ip_address& local, uint16_t local_port);

 private:
  std::optional<int> pid_of_inode(uint64_t inode);
  std::mutex mu_;
  std::deque<int> recent_;  // processes found lately are searched first
};

}  // namespace zv::engine
