// The sessions a pool shares between connections, per event loop: a session and its streams are used only
// on the loop that opened it, so each loop takes streams on its own sessions.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/net.hpp"

namespace zv::engine {

// `Session` has executor(), usable() (any thread may ask) and at_capacity() (asked on its executor).
template <class Session>
class LoopSessions {
 public:
  // The sessions of `ex`'s loop that can take another stream now. That loop's unusable sessions leave
  // the list here, on their own loop, so their last owner goes away where they run.
  std::vector<std::shared_ptr<Session>> open_on(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const auto& s) { return s->executor() == ex && !s->usable(); });
    std::vector<std::shared_ptr<Session>> here;
    // A session at its server's stream limit would hold a new stream until another ends, maybe never
    // while they idle: another session takes it.
    for (auto& s : sessions_) {
      if (s->executor() == ex && !s->at_capacity()) here.push_back(s);
    }
    return here;
  }

  void add(std::shared_ptr<Session> s) {
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(s));
  }

  void remove(const Session* s) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const auto& p) { return p.get() == s; });
  }

  // Empties the list; the caller closes each session on its own loop.
  std::vector<std::shared_ptr<Session>> take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(sessions_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace zv::engine
