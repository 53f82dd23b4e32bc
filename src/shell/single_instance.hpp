// Single instance over a unix socket: the first launch listens, a later launch hands its command line
// and working directory to it and ends. The socket lives in the user's runtime directory (or the data
// directory) and only connections from the same user are accepted.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace shell {

struct SecondLaunch {
  std::vector<std::string> args;  // the whole argument vector, program name first
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(SecondLaunch)>;

  // Either this process now owns the socket (instance() is set), or an earlier instance accepted the
  // arguments (forwarded is true) and this process should end.
  struct Outcome {
    std::unique_ptr<SingleInstance> instance;
    bool forwarded = false;
  };
  [[nodiscard]] static zv::Result<Outcome> acquire(const std::filesystem::path& socket, const SecondLaunch& self);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listener thread; `callback` runs on that thread once per later launch.
  void serve(Callback callback);

 private:
  SingleInstance(std::filesystem::path socket, int listen_fd);
  void loop();
  void handle(int fd);

  std::filesystem::path socket_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  Callback callback_;
  std::thread thread_;
};

// The message a later launch sends (exposed for tests): one JSON object {"args":[...],"cwd":"..."}.
inline constexpr std::size_t kMaxLaunchMessage = 1u << 20;

}  // namespace shell
