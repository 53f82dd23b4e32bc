#include "engine/transport/h2_pool.hpp"

#include <algorithm>

#include "engine/base/signal.hpp"
#include "engine/base/stream.hpp"
#include "engine/base/timeout.hpp"
#include "engine/transport/h2.hpp"

namespace zv::engine {

struct H2Pool::Session : std::enable_shared_from_this<H2Pool::Session> {
  Session(std::shared_ptr<H2Session> session, const asio::any_io_executor& executor,
          std::weak_ptr<LoopSessions<Session>> list)
      : h2(std::move(session)), ex(executor), idle(ex, [this, list = std::move(list)] {
          if (!h2_idle(*h2)) return;
          close_h2_session(*h2);
          // The list may hold the last reference: it goes once this limit has finished firing.
          asio::post(ex, [self = shared_from_this()] {});
          if (auto l = list.lock()) l->remove(this);
        }) {}

  [[nodiscard]] const asio::any_io_executor& executor() const { return ex; }
  [[nodiscard]] bool usable() const { return h2_usable(*h2); }
  [[nodiscard]] bool at_capacity() const { return h2_at_capacity(*h2); }

  std::shared_ptr<H2Session> h2;
  asio::any_io_executor ex;
  Timeout idle;
};

// A session being dialed on one loop; the connections that come meanwhile wait for it.
struct H2Pool::Flight {
  explicit Flight(const asio::any_io_executor& executor) : ex(executor), done(executor) {}
  asio::any_io_executor ex;
  Signal done;
  bool finished = false;
  std::string error;  // the dial's failure
};

H2Pool::H2Pool(TransportOptions options, std::string host, bool over_tls, Dial dial)
    : o_(std::move(options)), host_(std::move(host)), over_tls_(over_tls), dial_(std::move(dial)) {}

H2Pool::~H2Pool() { close(); }

void H2Pool::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  for (auto& s : sessions_->take_all()) {
    asio::post(s->ex, [s] {
      s->idle.disarm();
      close_h2_session(*s->h2);
    });
  }
}

StreamPtr H2Pool::take_stream(Session& s) const {
  s.idle.disarm();
  return open_transport_stream(s.h2, o_, host_, over_tls_, false);
}

task<Result<StreamPtr>> H2Pool::open(const Metadata& m, Deadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  for (;;) {
    // The oldest session first, so that the later ones empty and close when the load drops.
    auto here = sessions_->open_on(ex);
    if (!here.empty()) co_return take_stream(*here.front());
    bool ours = false;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(flights_.begin(), flights_.end(), [&](const auto& f) { return f->ex == ex; });
      if (it != flights_.end()) {
        flight = *it;
      } else {
        flight = std::make_shared<Flight>(ex);
        flights_.push_back(flight);
        ours = true;
      }
    }
    if (ours) break;
    // All of this loop's openers run here, so the flight cannot finish between the check and the wait.
    while (!flight->finished) co_await flight->done.wait();
    // Each waiter gets the dial's failure rather than retrying: a server that just failed one dial would
    // otherwise take a burst of them, each spending the whole dial timeout.
    if (!flight->error.empty()) co_return fail(flight->error);
    // The new session may already be full, or the dial was abandoned (its opener cancelled, as a URL
    // test that runs out of time does): look again, and dial if nothing is there.
  }

  // However the dial ends, its waiters wake and the loop may dial again: a flight left behind would hold
  // every later opener of this loop for good. By hand, not by a guard: a frame destroyed unresumed with
  // its loop must not touch the pool.
  Result<StreamPtr> conn = fail("");
  try {
    conn = co_await dial_(m, deadline);
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      std::erase(flights_, flight);
    }
    flight->finished = true;
    flight->done.notify();
    throw;
  }
  std::string error;
  if (!conn) {
    error = conn.error();
  } else if (auto refused = h2_alpn_refusal(**conn, o_, over_tls_)) {
    (*conn)->close();
    error = *refused;
  }
  std::shared_ptr<Session> made;
  bool closed = false;
  if (error.empty()) {
    made = std::make_shared<Session>(start_h2_session(std::move(*conn), ex), ex, sessions_);
    std::weak_ptr<Session> weak = made;
    std::weak_ptr<H2Session> weak_h2 = made->h2;
    h2_on_idle(*made->h2, [weak, weak_h2, ex] {
      if (auto s = weak.lock()) {
        s->idle.arm(kIdleSession);
        return;
      }
      // Out of the pool (the server refuses new streams on it): it closes with its last stream. Not
      // from inside the session's own callback.
      asio::post(ex, [weak_h2] {
        if (auto h = weak_h2.lock(); h && h2_idle(*h)) close_h2_session(*h);
      });
    });
  }
  {
    // Under the lock that close() takes first, so a session is either added before the pool closes and
    // closed with it, or serves only this connection.
    std::lock_guard lock(mu_);
    std::erase(flights_, flight);
    closed = closed_;
    if (made && !closed) sessions_->add(made);
  }
  flight->finished = true;
  flight->error = error;
  flight->done.notify();
  if (!error.empty()) co_return fail(error);
  if (closed) co_return open_transport_stream(made->h2, o_, host_, over_tls_, true);
  co_return take_stream(*made);
}

}  // namespace zv::engine
