// A value behind a mutex that remembers when a holder left by an exception. Such a value may be half
// changed, so callers decide per operation whether to use it anyway (the log ring, the exit hook) or to
// refuse ("poisoned lock: ...", "native.connectionBusy"). std::mutex alone cannot tell them.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_), poisoned_(other.poisoned_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (!owner_) return;
      // Leaving while an exception that started under the lock unwinds: the value may be inconsistent.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    // True when an earlier holder had failed before this lock was taken.
    [[nodiscard]] bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()), poisoned_(owner->poisoned_.load()) {}
    Guarded* owner_;
    int exceptions_;
    bool poisoned_;
  };

  // Waits for the lock. The lock is handed out even when poisoned; check Lock::poisoned().
  [[nodiscard]] Lock lock() {
    mutex_.lock();
    return Lock(this);
  }

  // None when another holder has it.
  [[nodiscard]] std::optional<Lock> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Lock(this);
  }

  [[nodiscard]] bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};
