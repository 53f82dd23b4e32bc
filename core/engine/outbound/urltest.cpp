#include "engine/outbound/urltest.hpp"

#include <fmt/format.h>

#include "engine/base/connection.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/delay_test.hpp"

namespace zv::engine {

namespace {

// Longest a single member test may take; shorter when the interval is shorter.
constexpr std::chrono::milliseconds kTestTimeout = std::chrono::seconds(5);

}  // namespace

struct UrlTestOutbound::State {
  std::mutex mu;
  bool closed = false;
  bool running = false;  // a loop is scheduled on the primary event loop
  std::chrono::steady_clock::time_point last_used;
  std::optional<std::chrono::steady_clock::time_point> last_round;
  Outbound* selected = nullptr;
  // The running loop's timer; it lives in the loop's frame, which goes with the event loop.
  asio::steady_timer* timer = nullptr;
};

UrlTestOutbound::UrlTestOutbound(ServiceContext& ctx, std::string tag, UrlTestOptions options)
    : Outbound("urltest", std::move(tag), kNetworkBoth, options.outbounds),
      ctx_(ctx),
      options_(std::move(options)),
      history_(delay_history(ctx)),
      state_(std::make_shared<State>()) {}

UrlTestOutbound::~UrlTestOutbound() = default;

Status UrlTestOutbound::start(Stage stage, CloseList&) {
  if (stage != Stage::start) return {};
  for (const auto& t : options_.outbounds) {
    Outbound* o = ctx_.outbounds().find(t);
    if (o == nullptr) return fail(fmt::format("outbound not found: {}", t));
    members_.push_back(o);
  }
  {
    std::lock_guard lock(state_->mu);
    state_->selected = members_.front();
  }
  // Results another group or the controller recorded earlier in this run already count.
  reselect();
  return {};
}

Status UrlTestOutbound::close() {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return {};
    st->closed = true;
  }
  // The timer belongs to the primary loop; wake the loop there so it sees the close and ends.
  asio::post(ctx_.io(), [st] {
    std::lock_guard lock(st->mu);
    if (st->timer != nullptr) st->timer->cancel();
  });
  return {};
}

bool UrlTestOutbound::testing() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

Outbound* UrlTestOutbound::selected() const {
  std::lock_guard lock(state_->mu);
  return state_->selected;
}

std::string UrlTestOutbound::now() const {
  Outbound* o = selected();
  return o == nullptr ? std::string() : o->tag();
}

void UrlTestOutbound::append_chain(std::vector<std::string>& chain) const {
  if (Outbound* o = selected()) o->append_chain(chain);
  chain.push_back(tag());
}

void UrlTestOutbound::touch() {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    st->last_used = std::chrono::steady_clock::now();
    if (st->running || st->closed) return;
    st->running = true;
  }
  // Outside the lock: on the primary loop's own thread the loop may begin at once.
  asio::co_spawn(ctx_.io(), loop(st), asio::detached);
}

void UrlTestOutbound::reselect() {
  Outbound* best = nullptr;
  uint32_t best_delay = 0;
  for (Outbound* m : members_) {
    auto last = history_->last(m->tag());
    if (!last || last->delay == 0) continue;
    if (best == nullptr || last->delay < best_delay) {
      best = m;
      best_delay = last->delay;
    }
  }
  if (best == nullptr) return;  // nothing answered: keep the member in use
  Outbound* old = nullptr;
  {
    std::lock_guard lock(state_->mu);
    Outbound* cur = state_->selected;
    if (cur == best) return;
    auto cur_last = cur == nullptr ? std::nullopt : history_->last(cur->tag());
    uint32_t cur_delay = cur_last ? cur_last->delay : 0;
    // A member that failed or was never measured gives way to any that answered; otherwise only a
    // member faster by more than the tolerance takes over, so close results do not flip back and forth.
    if (cur_delay != 0 && static_cast<uint64_t>(best_delay) + options_.tolerance >= cur_delay) return;
    old = cur;
    state_->selected = best;
  }
  ctx_.logger().info("outbound/urltest[{}]: selected {} ({} ms) instead of {}", tag(), best->tag(), best_delay,
                     old == nullptr ? std::string("none") : old->tag());
  if (options_.interrupt_exist_connections) ctx_.connections().close_through(tag());
}

task<void> UrlTestOutbound::loop(std::shared_ptr<State> st) {
  auto timeout = std::min(kTestTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(options_.interval));
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(st->mu);
    st->timer = &timer;
  }
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    bool due = false;
    {
      std::lock_guard lock(st->mu);
      if (st->closed || now - st->last_used >= options_.idle_timeout) {
        st->running = false;
        st->timer = nullptr;
        co_return;
      }
      due = !st->last_round || now - *st->last_round >= options_.interval;
      if (due) st->last_round = now;
    }
    if (due) {
      ctx_.logger().debug("outbound/urltest[{}]: testing {} members", tag(), members_.size());
      (void)co_await test_outbounds(history_, members_, options_.url, timeout);
      {
        std::lock_guard lock(st->mu);
        if (st->closed) {
          st->running = false;
          st->timer = nullptr;
          co_return;
        }
      }
      reselect();
    }
    std::chrono::steady_clock::time_point next;
    {
      std::lock_guard lock(st->mu);
      next = *st->last_round + options_.interval;
    }
    timer.expires_at(next);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

task<Result<StreamPtr>> UrlTestOutbound::dial(Metadata& m) {
  touch();
  Outbound* o = selected();
  if (o == nullptr) co_return fail(fmt::format("{}: no selected outbound", tag()));
  co_return co_await o->dial(m);
}

task<Result<PacketConnPtr>> UrlTestOutbound::listen_packet(Metadata& m) {
  touch();
  Outbound* o = selected();
  if (o == nullptr) co_return fail(fmt::format("{}: no selected outbound", tag()));
  co_return co_await o->listen_packet(m);
}

void register_urltest_outbound(Registries& r) {
  r.outbounds.add(
      "urltest",
      [](Object& o) {
        auto rec = std::make_shared<UrlTestOptions>();
        rec->outbounds = o.strings("outbounds");
        if (auto url = o.string("url"); !url.empty()) {
          if (auto c = check_test_url(url); !c) o.fail("url", c.error());
          rec->url = url;
        }
        if (auto d = o.duration("interval"); d.count() != 0) rec->interval = d;
        if (rec->interval.count() < 0) o.fail("interval", "must be positive");
        // 0 is what an empty field reads as, so it stands for the default too.
        if (auto t = o.integer("tolerance", 0, 65535); t != 0) rec->tolerance = static_cast<uint16_t>(t);
        if (auto d = o.duration("idle_timeout"); d.count() != 0) rec->idle_timeout = d;
        if (rec->idle_timeout.count() < 0) o.fail("idle_timeout", "must be positive");
        rec->interrupt_exist_connections = o.boolean("interrupt_exist_connections");
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const UrlTestOptions&>(rec);
        if (o.outbounds.empty()) return fail("missing tags");
        return std::shared_ptr<Outbound>(std::make_shared<UrlTestOutbound>(ctx, tag, o));
      });
}

}  // namespace zv::engine
