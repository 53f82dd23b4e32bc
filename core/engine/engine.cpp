/*
 * Builds an engine from decoded options, runs its event loops and tears it down again.
 * Engine::create makes the components one after another and publishes each through a pointer in
 * the shared ServiceContext, so a later component can reach those made before it. Engine::start
 * gives each loop a thread and then takes the components through the stages in kStages, while the
 * CloseList gathers what they want undone. Engine::close stops the listeners first, while the loop
 * threads still run, and joins those threads last. The logger and the controller factory are
 * process-wide and live outside any engine.
 */
#include "engine/engine.hpp"

#include <fmt/format.h>

#include "engine/api/cache_file.hpp"
#include "engine/base/loop_loads.hpp"
#include "engine/base/timeout.hpp"
#include "engine/api/controller.hpp"
#include "engine/dns/dns.hpp"
#include "engine/inbound/mixed.hpp"
#include "engine/inbound/tun.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/outbound/urltest.hpp"
#include "engine/outbound/wireguard.hpp"

namespace zv::engine {

namespace {
ControllerFactory& factory_slot() {
  // A function-local static is built on first use, so setting the factory from another static
  // initializer works whatever order those run in.
  static ControllerFactory f = make_controller;
  return f;
}
}  // namespace

Logger& default_logger() {
  static Logger log;
  return log;
}

// Engine::create reads the slot once while building, so this must be called before it; engines
// already built keep their controller. An empty function makes a config with `clash_api` fail to
// build.
void set_controller_factory(ControllerFactory factory) { factory_slot() = std::move(factory); }
const ControllerFactory& controller_factory() { return factory_slot(); }

// These names open the error messages of Engine::start. The empty string covers a value outside
// the enum.
const char* stage_name(Stage s) {
  switch (s) {
    case Stage::initialize:
      return "initialize";
    case Stage::start:
      return "start";
    case Stage::post_start:
      return "post-start";
    case Stage::finish_start:
      return "finish-start";
  }
  return "";
}

// Runs the close actions last in, first out, so something opened later goes before what it may
// rest on. A failing action does not stop the rest; only the first error is returned.
Status CloseList::run() {
  Status first;
  while (!items_.empty()) {
    // The item leaves the list before its action runs, so a second run() cannot repeat it.
    auto item = std::move(items_.back());
    items_.pop_back();
    auto s = item.close();
    if (!s && first) first = fail(fmt::format("close {}: {}", item.name, s.error()));
  }
  return first;
}

void StandardDeprecationReporter::report_deprecated(const DeprecationNote& note) {
  {
    // The lock covers only the lookup in the shared set. insert() reports whether the name is new,
    // so each name is warned about once per reporter, and the logging happens outside the lock.
    std::lock_guard lock(mu_);
    if (!seen_.insert(note.name).second) return;
  }
  std::string text = fmt::format("{} is deprecated in {} and will be removed in {}", note.description,
                                 note.deprecated_version, note.scheduled_version);
  if (!note.migration_link.empty()) text += ", checkout documentation for migration: " + note.migration_link;
  log_.warn("{}", text);
}

Registries standard_registries() {
  Registries r;
  register_builtin_outbounds(r);
  register_mixed_inbound(r);
  register_tun_inbound(r);
  register_proxy_outbounds(r);
  register_urltest_outbound(r);
  register_wireguard(r);
  register_dns_transports(r);
  return r;
}

// Any early return destroys the half-built engine through its destructor, which is why close()
// checks most members for null. The order of the steps matters, because each one may use the
// context pointers set above it.
Result<std::unique_ptr<Engine>> Engine::create(CreateContext create, Options options) {
  std::unique_ptr<Engine> e(new Engine());
  e->options_ = std::move(options);
  // Refers to the engine's own copy, since the argument has been moved from. The context later
  // points at the same object.
  const Options& o = e->options_;
  Logger& log = default_logger();
  if (o.log) {
    // An empty level means info; an unknown one is an error rather than a silent default.
    LogLevel level = LogLevel::info;
    if (!o.log->level.empty() && !parse_log_level(o.log->level, level)) {
      return fail(fmt::format("log.level: unknown log level: {}", o.log->level));
    }
    std::string err;
    if (!log.configure(o.log->disabled, level, o.log->timestamp, o.log->output, err)) return fail(err);
  }
  if (!create.registries) create.registries = std::make_shared<Registries>(standard_registries());
  if (!create.deprecation) create.deprecation = std::make_shared<StandardDeprecationReporter>(log);
  // Read before `create` is moved into the context below. Zero picks the count from the hardware,
  // clamped to 1 to 4: 16 cores give 4 loops, and an unknown count, reported as 0, gives 1.
  unsigned loops = create.tuning.threads;
  if (loops == 0) loops = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  for (unsigned i = 0; i < loops; ++i) {
    // The hint of 1 fits start(), which runs each loop on exactly one thread.
    e->ios_.push_back(std::make_unique<asio::io_context>(1));
    TimeoutWheel::install_for_loop(*e->ios_.back());
  }
  e->ctx_ = std::make_unique<ServiceContext>(std::move(create), log, *e->ios_.front());
  ServiceContext& ctx = *e->ctx_;
  for (const auto& io : e->ios_) ctx.workers_.push_back(io.get());
  LoopGroup::join(ctx.workers_);
  ctx.options_ = &e->options_;
  ctx.dialer_factory_ = [](ServiceContext& c, const DialerOptions& d) { return std::make_unique<Dialer>(c, d); };
  e->connections_ = std::make_unique<ConnectionRegistry>();
  ctx.connections_ = e->connections_.get();
  if (o.route && o.route->find_process) {
    e->process_finder_ = std::make_unique<ProcessFinder>();
    ctx.process_finder_ = e->process_finder_.get();
  }

  if (o.experimental && o.experimental->cache_file && o.experimental->cache_file->enabled) {
    ctx.set_cache_file(std::make_shared<SqliteCacheFile>(*o.experimental->cache_file));
  }
  if (o.ntp && o.ntp->enabled) return fail("ntp: time synchronisation is not supported by this engine yet");

  // DNS is built in two steps. The object exists before the outbounds are created, and its rules
  // are built further down, once the outbounds, rule sets and router are in the context.
  auto dns = DnsRouter::create(ctx, o.dns);
  if (!dns) return fail(fmt::format("initialize DNS: {}", dns.error()));
  e->dns_ = std::move(*dns);
  ctx.dns_ = e->dns_.get();
  ctx.dns_service_ = e->dns_.get();

  auto outbounds = OutboundManager::create(ctx, o);
  if (!outbounds) return std::move(outbounds).take_error();
  e->outbounds_ = std::move(*outbounds);
  ctx.outbounds_ = e->outbounds_.get();
  ctx.outbound_lookup_ = e->outbounds_.get();

  // This check needs the finished outbound list, so a detour with a wrong name fails here and not
  // at the first request.
  for (const auto& c : o.http_clients) {
    if (!c.dialer.detour.empty() && e->outbounds_->find(c.dialer.detour) == nullptr) {
      return fail(fmt::format("http client {}: outbound detour not found: {}", c.tag, c.dialer.detour));
    }
  }

  if (o.route) {
    auto sets = RuleSetManager::create(ctx, o.route->rule_set);
    if (!sets) return std::move(sets).take_error();
    e->rule_sets_ = std::move(*sets);
    ctx.rule_sets_ = e->rule_sets_.get();
  }

  auto router = Router::create(ctx, o.route);
  if (!router) return std::move(router).take_error();
  e->router_ = std::move(*router);
  ctx.router_ = e->router_.get();
  if (auto s = e->dns_->build_rules(o.dns); !s) return fail(fmt::format("initialize DNS: {}", s.error()));

  std::set<std::string> tags;
  for (size_t i = 0; i < o.inbounds.size(); ++i) {
    const auto& in = o.inbounds[i];
    const auto* entry = ctx.registries().inbounds.find(in.type);
    if (entry == nullptr) return fail(fmt::format("unknown inbound type: {}", in.type));
    // An inbound without a tag is named by its index. An untagged first inbound becomes "0", so
    // another one tagged "0" is refused as a duplicate.
    std::string tag = in.tag.empty() ? fmt::format("{}", i) : in.tag;
    if (!tags.insert(tag).second) return fail(fmt::format("inbounds[{}].tag: duplicate inbound tag: {}", i, tag));
    auto r = entry->create(ctx, tag, *in.options);
    if (!r) return fail(fmt::format("initialize inbound[{}]: {}", i, r.error()));
    e->inbounds_.push_back(std::move(*r));
  }

  if (o.experimental && o.experimental->clash_api) {
    const auto& f = controller_factory();
    if (!f) return fail("experimental.clash_api: the controller is not supported by this engine yet");
    auto c = f(ctx, *o.experimental->clash_api);
    if (!c) return std::move(c).take_error();
    e->services_.push_back(std::move(*c));
  }
  for (size_t i = 0; i < o.services.size(); ++i) {
    const auto& s = o.services[i];
    const auto* entry = ctx.registries().services.find(s.type);
    if (entry == nullptr) return fail(fmt::format("unknown service type: {}", s.type));
    auto r = entry->create(ctx, s.tag, *s.options);
    if (!r) return fail(fmt::format("initialize service[{}]: {}", i, r.error()));
    e->services_.push_back(std::move(*r));
  }
  return e;
}

// An engine starts at most once. started_ is set before any step can fail, so close() also stops
// the threads after a failed start.
Status Engine::start() {
  if (started_ || closed_) return fail("engine already started");
  started_ = true;
  for (const auto& io : ios_) {
    // The guard comes before the thread: run() returns at once on a loop that has no work.
    work_.push_back(asio::make_work_guard(*io));
    threads_.emplace_back([p = io.get()] { p->run(); });
  }
  // Every component finishes one stage before any component enters the next. Inbounds come last
  // within a stage, after the parts that serve their connections.
  for (Stage stage : kStages) {
    // The cache file first: groups and rule sets read it when they start.
    if (const auto& cache = ctx_->cache_file()) {
      if (auto s = cache->start(stage, closers_); !s) return fail(fmt::format("{} cache-file: {}", stage_name(stage), s.error()));
    }
    if (auto s = outbounds_->start(stage, closers_); !s) return s;
    if (auto s = dns_->start(stage, closers_); !s) return fail(fmt::format("{} dns: {}", stage_name(stage), s.error()));
    if (rule_sets_) {
      if (auto s = rule_sets_->start(stage, closers_); !s) return fail(fmt::format("{} {}", stage_name(stage), s.error()));
    }
    if (auto s = router_->start(stage, closers_); !s) return fail(fmt::format("{} router: {}", stage_name(stage), s.error()));
    for (const auto& svc : services_) {
      if (auto s = svc->start(stage, closers_); !s) {
        return fail(fmt::format("{} service/{}[{}]: {}", stage_name(stage), svc->type(), svc->tag(), s.error()));
      }
    }
    for (const auto& in : inbounds_) {
      if (auto s = in->start(stage, closers_); !s) {
        return fail(fmt::format("{} inbound/{}[{}]: {}", stage_name(stage), in->type(), in->tag(), s.error()));
      }
    }
  }
  ctx_->logger().info("engine started");
  return {};
}

Status Engine::close() {
  if (closed_) return {};
  closed_ = true;
  Status first;
  // Remembers the first failure and lets the remaining steps run.
  auto keep = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  // A half-built engine (construction failed) closes what it has.
  for (const auto& in : inbounds_) keep(in->close());
  for (const auto& svc : services_) keep(svc->close());
  if (connections_) connections_->close_all();
  keep(closers_.run());
  if (router_) keep(router_->close());
  if (rule_sets_) keep(rule_sets_->close());
  if (outbounds_) keep(outbounds_->close());
  if (dns_) keep(dns_->close());
  if (ctx_ && ctx_->cache_file()) keep(ctx_->cache_file()->close());
  if (started_) {
    // Let closed connections unwind on their own threads before the threads stop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (connections_->size() > 0 && std::chrono::steady_clock::now() < deadline) {
      // Repeated on every pass, so a connection registered after the first sweep is closed too.
      // The wait ends after 3 seconds even if some remain.
      connections_->close_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Guards go first, then stop() makes run() return, then the threads are joined. close() must
    // not be called from a loop thread, which would have to join itself.
    work_.clear();
    for (const auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  return first;
}

Engine::~Engine() {
  (void)close();
  if (ctx_) ctx_->io_guard()->end();
  // Entries left by handlers that never ran again hold executors of the io_context.
  if (connections_) connections_->clear();
  // Handlers still queued own sockets and connection scopes; they go before the components they name.
  ios_.clear();
}

}  // namespace zv::engine
