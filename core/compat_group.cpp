/*
 * Puts several outbounds behind one and decides, per connection, the order in which to try them:
 * first working, lowest measured delay, or spread by turn or hash. Options are checked on
 * creation, tags become members in the start stage, and the health loop begins in finish_start, so
 * it finds the members filled in. Probes and failed TCP dials update the failure and delay maps
 * from which the next order is made. Those maps, the selections and the sticky entries are guarded
 * by mu_, while probe bookkeeping stays on the event loop and needs no lock.
 */
#include "compat_group.hpp"

#include <libpsl.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <set>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/api/controller.hpp"

namespace vesmark {

namespace {

using namespace zv::engine;
using namespace asio::experimental::awaitable_operators;
using zv::fail;
using zv::Result;
using zv::Status;

// Stands in when the options give an interval of zero; likewise for the timeout below.
constexpr auto kDefaultInterval = std::chrono::seconds(300);
constexpr auto kDefaultTimeout = std::chrono::seconds(5);

bool is_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit and length checks come first, so from_chars can neither fail nor overflow. "204" gives
// 204; "099" parses to 99 and is refused by the range check.
std::optional<unsigned> status_number(std::string_view s) {
  if (!is_decimal(s) || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < 100 || v > 599) return std::nullopt;
  return v;
}

// Letters, digits, hyphens and underscores in dot-separated labels of 1 to 63 bytes, 253 at most.
bool valid_domain(std::string_view d) {
  // One trailing dot is accepted: "example.com." passes, while "example.com.." still ends in an
  // empty label and fails at the last line.
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty() || d.size() > 253) return false;
  size_t label = 0;
  for (char c : d) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Loaded once, on the first call, with the thread safety of a static local, and kept until the
// process ends. Null when neither list can be had.
const psl_ctx_t* suffix_list() {
  // The newer of the library's built-in list and the system's copy of the public list.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* l = psl_latest(nullptr);
    return l != nullptr ? l : psl_builtin();
  }();
  return list;
}

// 64-bit FNV-1a over the key, a zero byte and the tag. The value depends on nothing but these
// bytes, so a key ranks the members the same way after a restart.
uint64_t fnv1a(std::string_view key, std::string_view tag) {
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ULL;
  };
  for (char c : key) mix(static_cast<unsigned char>(c));
  // The zero byte marks where the key ends; without it "ab" with "c" would hash like "a" with
  // "bc".
  mix(0);
  for (char c : tag) mix(static_cast<unsigned char>(c));
  return h;
}

// An IPv4 address mapped into IPv6 gives the same text as the plain one, so both forms share a
// balance key.
std::string address_text(const ip_address& a) { return unmap(a).to_string(); }

}  // namespace

// Nullopt means malformed text, while an empty list means that any status will do. "200/300-399"
// gives the pairs 200-200 and 300-399; "200/" fails on its empty last item.
std::optional<std::vector<std::pair<unsigned, unsigned>>> parse_expected_status(std::string_view text) {
  std::vector<std::pair<unsigned, unsigned>> out;
  if (text.empty() || text == "*") return out;
  bool valid = true;
  // Every item is checked, so a valid prefix does not hide a broken tail.
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string_view item = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto v = status_number(item);
      // A single code is stored as a range of one, so matching has just one form to handle.
      if (v) out.emplace_back(*v, *v);
      else valid = false;
    } else if (item.find('-', dash + 1) != std::string_view::npos) {
      valid = false;
    } else {
      auto a = status_number(item.substr(0, dash));
      auto b = status_number(item.substr(dash + 1));
      // Both ends are included and must be in order: "200-299" is kept, "299-200" makes the whole
      // text invalid.
      if (a && b && *a <= *b) out.emplace_back(*a, *b);
      else valid = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!valid) return std::nullopt;
  return out;
}

bool status_matches(const std::vector<std::pair<unsigned, unsigned>>& ranges, unsigned status) {
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(), [status](const auto& r) { return status >= r.first && status <= r.second; });
}

std::optional<std::string> registrable_domain(const std::string& domain) {
  // Odd input is turned away before it reaches the library.
  if (!valid_domain(domain)) return std::nullopt;
  const psl_ctx_t* list = suffix_list();
  if (list == nullptr) return std::nullopt;
  const char* r = psl_registrable_domain(list, domain.c_str());
  // A name that is itself a public suffix, such as "com", has no registrable part.
  if (r == nullptr) return std::nullopt;
  // The library's result points into the domain's own buffer, so it is copied before the caller's
  // string can go away.
  return std::string(r);
}

// The health task's state; everything but `done` is touched only on the engine's first event loop.
struct CompatGroup::Health {
  explicit Health(asio::io_context& io) : ticker(io) {}
  asio::steady_timer ticker;
  bool cancelled = false;
  std::set<asio::steady_timer*> aborts;  // one per running probe; cancelling it ends the probe
  std::promise<void> done;
};

// The base is initialised before the fields, so it reads options while they are still whole; only
// then are they moved into options_.
CompatGroup::CompatGroup(ServiceContext& ctx, std::string type, std::string tag, CompatGroupOptions options,
                         std::vector<std::pair<unsigned, unsigned>> expected)
    : Outbound(std::move(type), std::move(tag),
               options.disable_udp ? static_cast<uint8_t>(Network::tcp) : kNetworkBoth, options.outbounds),
      ctx_(ctx),
      options_(std::move(options)),
      expected_(std::move(expected)) {}

CompatGroup::~CompatGroup() { (void)close(); }

Result<std::shared_ptr<CompatGroup>> CompatGroup::create(ServiceContext& ctx, std::string type, std::string tag,
                                                         const CompatGroupOptions& given) {
  CompatGroupOptions o = given;
  if (o.outbounds.empty()) return fail(fmt::format("{}: empty group", tag));
  std::set<std::string_view> seen;
  for (const auto& m : o.outbounds) {
    // The set holds views into o.outbounds, which must not change while this loop runs.
    if (m == tag || !seen.insert(m).second) return fail(fmt::format("{}: duplicate or self reference", tag));
  }
  // Defaulted before the hash key is checked, so "in-user" with no strategy given is accepted as
  // consistent hashing.
  if (o.strategy.empty()) o.strategy = "consistent-hashing";
  if (o.strategy != "round-robin" && o.strategy != "consistent-hashing" && o.strategy != "sticky-sessions") {
    return fail(fmt::format("{}: unsupported strategy", tag));
  }
  if (!o.hash_key.empty() && (o.hash_key != "in-user" || o.strategy == "round-robin")) {
    return fail(fmt::format("{}: unsupported hash key", tag));
  }
  if (o.url.empty()) o.url = std::string(kDefaultHealthUrl);
  if (!check_test_url(o.url)) return fail(fmt::format("{}: invalid health URL", tag));
  // Only zero selects the default; a negative interval stays and is refused by the range check
  // below.
  if (o.interval.count() == 0) o.interval = kDefaultInterval;
  if (o.timeout.count() == 0) o.timeout = kDefaultTimeout;
  if (o.interval < std::chrono::seconds(1) || o.timeout < std::chrono::milliseconds(1) ||
      o.timeout > std::chrono::seconds(60)) {
    return fail(fmt::format("{}: invalid health timing", tag));
  }
  auto expected = parse_expected_status(o.expected_status);
  if (!expected) return fail("invalid expected status");
  return std::shared_ptr<CompatGroup>(
      new CompatGroup(ctx, std::move(type), std::move(tag), std::move(o), std::move(*expected)));
}

Status CompatGroup::start(Stage stage, CloseList& closers) {
  if (stage == Stage::start) {
    // Cleared first so that a repeated start does not list members twice. The pointers are
    // borrowed from the outbound registry and must stay valid while the group is in use.
    members_.clear();
    for (const auto& t : options_.outbounds) {
      Outbound* o = ctx_.outbounds().find(t);
      if (o == nullptr) return fail(fmt::format("outbound not found: {}", t));
      members_.push_back(o);
    }
  } else if (stage == Stage::finish_start) {
    // Begun only in this later stage, since the first health pass dials the members at once.
    health_ = std::make_shared<Health>(ctx_.io());
    asio::co_spawn(ctx_.io(), health_loop(health_), asio::detached);
    closers.add(fmt::format("outbound/{}[{}]", type(), tag()), [this] { return close(); });
  }
  return {};
}

// Stops the health task and blocks until it has ended, after which the task no longer touches this
// object. It must not run on the event loop's own thread: the posted handler and the task need
// that loop to make progress.
Status CompatGroup::close() {
  // Taking the pointer out makes a second call, such as the destructor's after an explicit close,
  // return at once.
  auto h = std::exchange(health_, nullptr);
  if (!h) return {};
  auto finished = h->done.get_future();
  asio::post(ctx_.io(), [h] {
    // Set before the timers are cancelled, because whatever they wake reads this flag to tell a
    // shutdown from a normal wake-up.
    h->cancelled = true;
    h->ticker.cancel();
    for (auto* t : h->aborts) t->cancel();
  });
  finished.wait();
  return {};
}

task<void> CompatGroup::health_loop(std::shared_ptr<Health> h) {
  struct Done {
    Health& h;
    // Runs however the coroutine ends, by return or exception, so close is not left waiting.
    ~Done() { h.done.set_value(); }
  } done{*h};
  try {
    co_await health_pass(h);
    // The schedule counts from the end of the first pass, which runs even for a lazy group.
    auto next = Clock::now();
    while (!h->cancelled) {
      // A pass that overran its period skips the ticks it missed, like a ticker read late.
      next += options_.interval;
      // With a 300 s interval, a pass begun at second 300 and finished at 700 moves next to 600,
      // then to 900.
      auto now = Clock::now();
      while (next <= now) next += options_.interval;
      h->ticker.expires_at(next);
      // The tuple form returns a cancelled wait as a value instead of throwing, so the flag is
      // checked right after.
      co_await h->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
      if (h->cancelled) break;
      if (options_.lazy) {
        std::unique_lock lock(mu_);
        // Idle means that candidates has not been called for more than one interval; it is what
        // sets last_use_.
        bool idle = clock_() - last_use_ > options_.interval;
        // Released by hand so that the lock is not held across the health pass's suspensions.
        lock.unlock();
        if (idle) continue;
      }
      co_await health_pass(h);
    }
  } catch (const std::exception& e) {
    ctx_.logger().error("outbound/{}[{}]: health check: {}", type(), tag(), e.what());
  }
}

// Probes all members with at most kProbeSlots running at once and returns only when the last has
// ended. That wait matters: the probes hold a pointer to slot, which lives in this coroutine's
// frame.
task<void> CompatGroup::health_pass(std::shared_ptr<Health> h) {
  auto ex = co_await asio::this_coro::executor;
  auto running = std::make_shared<size_t>(0);
  // Used as a signal, not a clock: it is set never to expire, and a finishing probe cancels it to
  // wake this coroutine.
  asio::steady_timer slot(ex);
  auto wait_slot = [&]() -> task<void> {
    slot.expires_at(asio::steady_timer::time_point::max());
    co_await slot.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  for (Outbound* m : members_) {
    while (*running >= kProbeSlots && !h->cancelled) co_await wait_slot();
    // Stops new probes only; those already running are still waited for below.
    if (h->cancelled) break;
    // Counted before the spawn, so the slot check above sees this probe even if it has not yet
    // begun.
    ++*running;
    asio::co_spawn(ex, probe(h, m, running, &slot), asio::detached);
  }
  while (*running > 0) co_await wait_slot();
}

task<void> CompatGroup::probe(std::shared_ptr<Health> h, Outbound* member, std::shared_ptr<size_t> running,
                              asio::steady_timer* slot) {
  // Never expires by itself; close cancels it through h->aborts, which ends the race below and
  // with it the probe.
  asio::steady_timer abort(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  h->aborts.insert(&abort);
  // Rounded up so that the probe gets no less than the configured time: 1.5 ms becomes 2 ms.
  auto timeout = std::chrono::ceil<std::chrono::milliseconds>(options_.timeout);
  auto r = co_await (http_probe(*member, options_.url, "HEAD", timeout) ||
                     abort.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The set holds a pointer to a local timer, so it must be taken out before this frame ends.
  h->aborts.erase(&abort);
  // Results that arrive after the group closed are dropped.
  if (r.index() == 0 && !h->cancelled) {
    const auto& res = std::get<0>(r);
    // A reply is not enough: its status must fall in the expected ranges, or the member counts as
    // failed.
    bool ok = res && status_matches(expected_, res->status);
    record_probe(member->tag(), ok,
                 ok ? std::chrono::duration_cast<std::chrono::milliseconds>(res->elapsed) : std::chrono::milliseconds{});
    if (!ok) {
      ctx_.logger().debug("outbound/{}[{}]: health check of {}: {}", type(), tag(), member->tag(),
                          res ? fmt::format("status {}", res->status) : res.error());
    }
  }
  // Lowered before the signal, so the woken pass reads the new count.
  --*running;
  slot->cancel();
}

// A failed probe also erases the old delay, so a stale figure cannot win a later URL test.
void CompatGroup::record_probe(const std::string& t, bool ok, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  failed_[t] = !ok;
  if (ok) delays_[t] = delay;
  else delays_.erase(t);
}

// Called after a failed dial. The last measured delay stays, and the mark holds until a probe
// succeeds.
void CompatGroup::mark_failed(const std::string& t) {
  std::lock_guard lock(mu_);
  failed_[t] = true;
}

// A member with no result yet counts as working.
bool CompatGroup::failed(const std::string& t) const {
  std::lock_guard lock(mu_);
  auto it = failed_.find(t);
  return it != failed_.end() && it->second;
}

size_t CompatGroup::sticky_size() const {
  std::lock_guard lock(mu_);
  return sticky_.size();
}

// Called with mu_ held by candidates, so it must not call a method that takes the lock.
std::string CompatGroup::balance_key(const Metadata& m) const {
  std::string key = m.destination.is_domain() ? m.destination.domain : address_text(m.destination.address);
  if (m.destination.is_domain()) {
    if (auto r = registrable_domain(m.destination.domain)) key = std::move(*r);
  }
  // Only connections that came through an inbound carry a user and a source.
  if (!m.inbound_tag.empty()) {
    if (options_.hash_key == "in-user" && !m.user.empty()) {
      // The user replaces the destination, so all traffic of one user has the same key.
      key = m.user;
    } else if (options_.strategy == "sticky-sessions") {
      key = address_text(m.source_ip) + "|" + key;
    }
  }
  return key;
}

// Returns every member worth trying, best first, so that a caller can fall through to the next on
// failure. Calling it has effects: it marks the group as used, advances the round-robin turn and
// may change the selection or the sticky entries.
std::vector<Outbound*> CompatGroup::candidates(Network network, const Metadata& m) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  last_use_ = now;
  std::vector<Outbound*> usable, healthy;
  for (Outbound* o : members_) {
    if (!o->supports(network)) continue;
    usable.push_back(o);
    auto f = failed_.find(o->tag());
    if (f == failed_.end() || !f->second) healthy.push_back(o);
  }
  // Must come before the modulo operations below, which would divide by zero on an empty list.
  if (usable.empty()) return {};
  // With every member marked failed all are tried, so one that works again is used before the next pass.
  std::vector<Outbound*>& h = healthy.empty() ? usable : healthy;
  // Member order is the priority order here, so nothing needs choosing.
  if (type() == "clash-fallback") return h;

  size_t chosen = 0;
  if (type() == "clash-url-test") {
    // TCP and UDP keep separate selections, as a member may support only one of them.
    std::string& sel = selected_[network_name(network)];
    std::optional<size_t> current, best;
    for (size_t i = 0; i < h.size(); ++i) {
      if (h[i]->tag() == sel) current = i;
      auto d = delays_.find(h[i]->tag());
      // Unmeasured members cannot be best, and on a tie the earlier member wins.
      if (d != delays_.end() && (!best || d->second < delays_.at(h[*best]->tag()))) best = i;
    }
    if (!best) {
      // Nothing measured yet: keep the current member if it is still in the list, else take the
      // first.
      chosen = current.value_or(0);
    } else {
      chosen = *best;
      if (current) {
        auto cd = delays_.find(h[*current]->tag());
        // Avoids switching over small differences. With tolerance 50 and a best of 80 ms, a
        // current member at 120 ms stays, since 120 <= 130; at 140 ms the best one takes over.
        if (cd != delays_.end() &&
            cd->second <= delays_.at(h[*best]->tag()) + std::chrono::milliseconds(options_.tolerance)) {
          chosen = *current;
        }
      }
    }
    sel = h[chosen]->tag();
  } else if (options_.strategy == "round-robin") {
    // With three members and next_ at 4, the choice is index 1 and the order tried is 1, 2, 0.
    chosen = static_cast<size_t>(next_ % h.size());
    ++next_;
  } else {
    std::string key = balance_key(m);
    uint64_t top = 0;
    for (size_t i = 0; i < h.size(); ++i) {
      // Each member is scored against the key and the highest score wins. When a member drops out,
      // only the keys it had won move elsewhere.
      uint64_t v = fnv1a(key, h[i]->tag());
      if (i == 0 || v > top) {
        top = v;
        chosen = i;
      }
    }
    if (options_.strategy == "sticky-sessions") {
      auto it = sticky_.find(key);
      if (it != sticky_.end() && now < it->second.expires) {
        for (size_t i = 0; i < h.size(); ++i) {
          // A remembered member that has left the list matches nothing, so the hashed choice
          // stands.
          if (h[i]->tag() == it->second.tag) chosen = i;
        }
      }
      if (it == sticky_.end() && sticky_.size() >= kStickyLimit) {
        // Expired entries go first; only if that frees nothing is a live one dropped, the first in
        // map order, to stay within kStickyLimit.
        std::erase_if(sticky_, [now](const auto& e) { return !(now < e.second.expires); });
        if (sticky_.size() >= kStickyLimit) sticky_.erase(sticky_.begin());
        it = sticky_.end();
      }
      if (it == sticky_.end() || !(now < it->second.expires) || it->second.tag != h[chosen]->tag()) {
        // Reached only for a new, expired or moved key. Use does not extend a valid entry, so it
        // ends kStickyFor after it was written.
        sticky_[key] = StickyEntry{h[chosen]->tag(), now + kStickyFor};
      }
    }
  }
  std::vector<Outbound*> out;
  out.reserve(h.size());
  // Rotates the list to begin at the chosen member, so the rest remain as fallbacks.
  for (size_t i = 0; i < h.size(); ++i) out.push_back(h[(chosen + i) % h.size()]);
  if (type() == "clash-url-test") {
    // The chosen member first, then the others in member order.
    out.assign(1, h[chosen]);
    for (size_t i = 0; i < h.size(); ++i) {
      if (i != chosen) out.push_back(h[i]);
    }
  }
  return out;
}

// Tries the candidates in turn, giving each the full timeout: with 5 s and three silent members,
// failure takes about 15 s.
task<Result<StreamPtr>> CompatGroup::dial(Metadata& m) {
  // Cancellation must not throw here; the loop reads it from the state and so can tell the
  // caller's cancel from a member's failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto list = candidates(Network::tcp, m);
  if (list.empty()) co_return fail(fmt::format("{}: no available tcp outbound", tag()));
  auto ex = co_await asio::this_coro::executor;
  auto caller = co_await asio::this_coro::cancellation_state;
  std::string last;
  for (Outbound* o : list) {
    if (caller.cancelled() != asio::cancellation_type::none) co_return fail("operation canceled");
    // Each member works on its own copy, so what a failed attempt changed does not reach the next.
    Metadata attempt = m;
    asio::steady_timer limit(ex, options_.timeout);
    // Whichever finishes first cancels the other; index 1 means that the time ran out.
    auto r = co_await (o->dial(attempt) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
    last = r.index() == 0 ? std::get<0>(r).error() : fmt::format("dial {}: timeout", o->tag());
    // A dial the caller gave up on says nothing about the member.
    if (caller.cancelled() == asio::cancellation_type::none) mark_failed(o->tag());
  }
  co_return fail(last);
}

task<Result<PacketConnPtr>> CompatGroup::listen_packet(Metadata& m) {
  if (options_.disable_udp) co_return fail(fmt::format("{}: UDP disabled", tag()));
  auto list = candidates(Network::udp, m);
  if (list.empty()) co_return fail(fmt::format("{}: no available UDP outbound", tag()));
  std::string last;
  for (Outbound* o : list) {
    Metadata attempt = m;
    // Unlike a TCP dial, this has no time limit of its own, and a failure does not mark the
    // member.
    auto r = co_await o->listen_packet(attempt);
    if (r) co_return std::move(*r);
    last = r.error();
  }
  co_return fail(last);
}

// Names the member to show as current. It only reads, so asking does not count as use or move a
// selection.
std::string CompatGroup::now() const {
  std::lock_guard lock(mu_);
  if (type() == "clash-url-test") {
    auto it = selected_.find("tcp");
    if (it != selected_.end()) return it->second;
  }
  // Each connection may go elsewhere, so there is no single member to name.
  if (type() == "clash-load-balance") return {};
  for (Outbound* o : members_) {
    auto f = failed_.find(o->tag());
    if (o->supports(Network::tcp) && (f == failed_.end() || !f->second)) return o->tag();
  }
  // With no TCP member in working order, the first one is named anyway.
  return members_.empty() ? std::string() : members_.front()->tag();
}

void CompatGroup::append_chain(std::vector<std::string>& chain) const {
  std::string n = now();
  // The member goes in before the group, so the chain runs from the inside out; a load-balancing
  // group adds only itself.
  if (!n.empty()) chain.push_back(n);
  chain.push_back(tag());
}

void register_compat_groups(Registries& registries) {
  for (const char* type : {"clash-fallback", "clash-load-balance", "clash-url-test"}) {
    registries.outbounds.add(
        type,
        [](Object& o) {
          auto rec = std::make_shared<CompatGroupOptions>();
          rec->outbounds = o.strings("outbounds");
          rec->strategy = o.string("strategy");
          rec->hash_key = o.string("hash_key");
          rec->url = o.string("url");
          rec->interval = o.duration("interval");
          rec->timeout = o.duration("timeout");
          rec->lazy = o.boolean("lazy");
          rec->disable_udp = o.boolean("disable_udp");
          rec->expected_status = o.string("expected_status");
          // The reader is given the bounds 0 to 65535, so the cast to 16 bits loses nothing.
          rec->tolerance = static_cast<uint16_t>(o.integer("tolerance", 0, 65535));
          return rec;
        },
        [type = std::string(type)](ServiceContext& ctx, const std::string& tag,
                                   const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
          // The cast relies on the record coming from the parser registered just above for the
          // same type.
          auto g = CompatGroup::create(ctx, type, tag, static_cast<const CompatGroupOptions&>(rec));
          if (!g) return std::move(g).take_error();
          return std::shared_ptr<Outbound>(std::move(*g));
        });
  }
}

}  // namespace vesmark
