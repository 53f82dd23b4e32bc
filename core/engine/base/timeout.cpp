#include "engine/base/timeout.hpp"

namespace zv::engine {

using Clock = std::chrono::steady_clock;

asio::execution_context::id TimeoutWheel::id;

// A limit off the engine's loops: the timer is shared with its handler, which may run after the limit is
// gone, and fires only while the limit still stands at the time it was set for.
struct Timeout::Own {
  explicit Own(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Timeout* owner = nullptr;
};

namespace {

// The io_context behind a plain executor of one (work-tracking or not); none for strands and pools.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
  if (const auto* e = ex.target<Plain>()) return &e->context();
  if (const auto* e = ex.target<Tracked>()) return &e->context();
  return nullptr;
}

}  // namespace

Timeout::Timeout(const asio::any_io_executor& ex, std::function<void()> expire) : expire_(std::move(expire)) {
  // Only where installed: another io_context may be run by several threads, which the wheel's lists
  // are not made for.
  if (asio::io_context* io = io_context_of(ex); io != nullptr && asio::has_service<TimeoutWheel>(*io)) {
    wheel_ = &asio::use_service<TimeoutWheel>(*io);
  } else {
    own_ = std::make_shared<Own>(ex);
    own_->owner = this;
  }
}

Timeout::~Timeout() {
  if (wheel_ != nullptr) {
    // Off every list once the wheel went with its context.
    if (list_ != nullptr) wheel_->drop(this);
  } else {
    own_->owner = nullptr;
    own_->timer.cancel();
  }
}

void Timeout::arm_at(Clock::time_point at) {
  if (wheel_ != nullptr) {
    wheel_->set(this, at);
    return;
  }
  at_ = at;
  own_->timer.expires_at(at);
  own_->timer.async_wait([own = own_](boost::system::error_code ec) {
    if (ec || own->owner == nullptr || Clock::now() < own->owner->at_) return;
    own->owner->at_ = Clock::time_point::max();
    own->owner->expire_();
  });
}

void Timeout::disarm() {
  if (wheel_ != nullptr) {
    wheel_->drop(this);
  } else {
    at_ = Clock::time_point::max();
    own_->timer.cancel();
  }
}

void TimeoutWheel::List::push(Timeout* t) {
  t->prev_ = nullptr;
  t->next_ = head;
  if (head != nullptr) head->prev_ = t;
  head = t;
  t->list_ = this;
}

void TimeoutWheel::List::remove(Timeout* t) {
  if (t->prev_ != nullptr) {
    t->prev_->next_ = t->next_;
  } else {
    head = t->next_;
  }
  if (t->next_ != nullptr) t->next_->prev_ = t->prev_;
  t->prev_ = t->next_ = nullptr;
  t->list_ = nullptr;
}

TimeoutWheel::TimeoutWheel(asio::io_context& io) : TimeoutWheel(io, false) {}

TimeoutWheel::TimeoutWheel(asio::execution_context& ctx, bool runs_until_stopped)
    : service(ctx), timer_(static_cast<asio::io_context&>(ctx)), runs_until_stopped_(runs_until_stopped) {}

TimeoutWheel::~TimeoutWheel() {
  // Limits still set belong to handlers destroyed with the context; they no longer point here.
  for (List* l : {&armed_, &due_}) {
    while (l->head != nullptr) l->remove(l->head);
  }
}

void TimeoutWheel::install_for_loop(asio::io_context& io) { asio::make_service<TimeoutWheel>(io, true); }

void TimeoutWheel::shutdown() {
  shut_ = true;
  timer_.cancel();
}

void TimeoutWheel::set(Timeout* t, Clock::time_point at) {
  t->at_ = at;
  if (t->list_ != &armed_) {
    if (t->list_ != nullptr) due_.remove(t);
    armed_.push(t);
  }
  if (!waiting_ || at < wake_at_) wait_until(at);
}

void TimeoutWheel::drop(Timeout* t) {
  if (t->list_ == nullptr) return;
  static_cast<List*>(t->list_)->remove(t);
  if (armed_.head == nullptr && waiting_ && !runs_until_stopped_ && !shut_) {
    // Cancelling leaves the system timer as it is; only the next limit sets it again.
    waiting_ = false;
    ++generation_;
    timer_.cancel();
  }
}

void TimeoutWheel::wait_until(Clock::time_point at) {
  if (shut_) return;
  waiting_ = true;
  wake_at_ = at;
  uint64_t generation = ++generation_;
  timer_.expires_at(at);
  timer_.async_wait([this, generation](boost::system::error_code ec) {
    if (ec || generation != generation_) return;
    sweep();
  });
}

void TimeoutWheel::sweep() {
  waiting_ = false;
  auto now = Clock::now();
  for (Timeout* t = armed_.head; t != nullptr;) {
    Timeout* next = t->next_;
    if (t->at_ <= now) {
      armed_.remove(t);
      due_.push(t);
    }
    t = next;
  }
  // An expiry may set or drop any limit of this loop, this one and the due ones included.
  while (Timeout* t = due_.head) {
    due_.remove(t);
    t->expire_();
  }
  if (armed_.head == nullptr) return;
  Clock::time_point earliest = Clock::time_point::max();
  for (Timeout* t = armed_.head; t != nullptr; t = t->next_) earliest = std::min(earliest, t->at_);
  if (!waiting_ || earliest < wake_at_) wait_until(earliest);
}

}  // namespace zv::engine
