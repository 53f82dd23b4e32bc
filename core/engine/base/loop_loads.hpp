// How busy each of the engine's event loops is, and where the next piece of work goes: a connection just
// accepted, the writing half of a relay, or a relay's bulk direction moved off its own loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio.hpp>

namespace zv::engine {

namespace asio = boost::asio;

class LoopLoads {
 public:
  explicit LoopLoads(size_t loops) : size_(loops), loads_(std::make_unique<std::atomic<int>[]>(loops)) {}

  // One piece of work counted on its loop, given back when it ends.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : load_(o.load_) { o.load_ = nullptr; }
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        load_ = o.load_;
        o.load_ = nullptr;
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }
    void release() {
      if (load_ != nullptr) load_->fetch_sub(1, std::memory_order_relaxed);
      load_ = nullptr;
    }

   private:
    friend class LoopLoads;
    explicit Share(std::atomic<int>* load) : load_(load) { load_->fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int>* load_ = nullptr;
  };

  // The loop for a connection the listener on loop `here` has just accepted, counted there at once, so
  // the accepts of a burst each see the ones before them. It is `here` unless another loop serves two
  // fewer: a move costs a thread wake-up, and streams that share a loop share its wake-ups too, which
  // costs the kernel less than four threads each woken for less work. A relay between plain sockets
  // that outgrows a shared loop moves its bulk direction to a free one later.
  [[nodiscard]] size_t place(size_t here, Share& share) {
    if (here >= size_) return here;
    size_t best = here;
    for (size_t i = 0; i < size_; ++i) {
      if (load(i) < load(best)) best = i;
    }
    if (load(here) <= load(best) + 1) best = here;
    share = Share(&loads_[best]);
    return best;
  }

  // The least busy loop other than `here` (the nearest after it among equals), counted there; `here`
  // itself when there is no other, or, with `apart_by`, when none serves that many fewer than `here`.
  [[nodiscard]] size_t place_apart(size_t here, Share& share, int apart_by = 0) {
    if (size_ < 2 || here >= size_) return here;
    size_t best = (here + 1) % size_;
    for (size_t k = 2; k < size_; ++k) {
      size_t i = (here + k) % size_;
      if (load(i) < load(best)) best = i;
    }
    if (apart_by > 0 && load(best) > load(here) - apart_by) return here;
    share = Share(&loads_[best]);
    return best;
  }

  [[nodiscard]] int load(size_t i) const { return loads_[i].load(std::memory_order_relaxed); }
  [[nodiscard]] size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<std::atomic<int>[]> loads_;
};

// The event loops of one engine, known to each of them, with how much work each serves: the
// connections placed on it at their accept and the relays' directions moved to it, and apart from
// those the relays that write from it on behalf of another loop.
class LoopGroup final : public asio::execution_context::service {
 public:
  using key_type = LoopGroup;
  inline static asio::execution_context::id id;

  struct Members {
    std::vector<asio::io_context*> loops;
    LoopLoads loads;
    LoopLoads writers;
    explicit Members(std::vector<asio::io_context*> l)
        : loops(std::move(l)), loads(loops.size()), writers(loops.size()) {}
  };

  // A loop outside any group is alone in its own.
  explicit LoopGroup(asio::execution_context& owner)
      : asio::execution_context::service(owner), members_(std::make_shared<Members>(std::vector<asio::io_context*>{})) {}
  LoopGroup(asio::execution_context& owner, std::shared_ptr<Members> members)
      : asio::execution_context::service(owner), members_(std::move(members)) {}

  // Makes the loops known to each other.
  static void join(const std::vector<asio::io_context*>& loops) {
    auto members = std::make_shared<Members>(loops);
    for (asio::io_context* l : loops) asio::make_service<LoopGroup>(*l, members);
  }

  // The loop for a connection just accepted on `here`, counted there while `share` lives.
  static asio::io_context& loop_for_accepted(asio::io_context& here, LoopLoads::Share& share) {
    auto [m, at] = find(here);
    if (m == nullptr) return here;
    return *m->loops[m->loads.place(at, share)];
  }

  // Another loop of `here`'s group to write from, counted there while `share` lives; none when `here`
  // has no group or is alone in it.
  static asio::io_context* writer_for(asio::execution_context& here, LoopLoads::Share& share) {
    auto [m, at] = find(here);
    if (m == nullptr) return nullptr;
    size_t to = m->writers.place_apart(at, share);
    return to == at ? nullptr : m->loops[to];
  }

  // A loop that serves at least two fewer than `here`, to take over a relay's direction that keeps
  // `here` busy, counted there while `share` lives; none when every loop is about as busy.
  static asio::io_context* relief_for(asio::execution_context& here, LoopLoads::Share& share) {
    auto [m, at] = find(here);
    if (m == nullptr) return nullptr;
    size_t to = m->loads.place_apart(at, share, 2);
    return to == at ? nullptr : m->loops[to];
  }

 private:
  static std::pair<Members*, size_t> find(asio::execution_context& here) {
    if (!asio::has_service<LoopGroup>(here)) return {nullptr, 0};
    Members& m = *asio::use_service<LoopGroup>(here).members_;
    size_t at = 0;
    while (at < m.loops.size() && m.loops[at] != &here) ++at;
    if (at == m.loops.size()) return {nullptr, 0};
    return {&m, at};
  }
  void shutdown() override {}
  std::shared_ptr<Members> members_;
};

}  // namespace zv::engine
