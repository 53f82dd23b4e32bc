/*
 * Runs one session in the TUN service by requests and answers. start builds the object before it
 * sends the start request, so an early return destroys it and thereby sends a stop. From then on
 * poll, wait_ready and refresh share one paced heartbeat under one mutex, and its answers update
 * the flags that wait_ready and the accessors read. What refresh finds wrong is kept until the
 * next poll takes it.
 */
#include "src/tun/service_process.hpp"

#include <thread>

#include "src/tun/tun_service.hpp"
#include "tun-service/src/lib.hpp"

namespace tun_service {

using namespace std::chrono_literals;
using protocol::Action;
using zv::fail;
using zv::Result;
using zv::Status;

ServiceProcess::ServiceProcess(std::string session, LogHandle logs, protocol::Credentials credentials)
    : session_(std::move(session)), last_ok_(Clock::now()), logs_(std::move(logs)), credentials_(credentials) {}

// The answer is dropped because a destructor cannot report it. The stop is sent even if stop() ran
// before.
ServiceProcess::~ServiceProcess() { (void)service_client::call(credentials_, Action{Action::Stop{session_}}); }

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::start(const std::filesystem::path& file, zv::json config,
                                                               bool kill_switch, LogHandle logs, const Cancel& cancel) {
  auto key = tun_service::credentials(file);
  if (!key) return std::move(key).take_error();
  auto current = service_client::call(*key, Action{Action::Status{}});
  if (!current) return std::move(current).take_error();
  if (auto r = require_current(*current); !r) return std::move(r).take_error();
  auto id = protocol::random_id();
  if (!id) return std::move(id).take_error();
  std::unique_ptr<ServiceProcess> self(new ServiceProcess(*id, std::move(logs), *key));
  // From here on every failure drops `self`, which stops the session in the service.
  auto started = service_client::call(*key, Action{Action::Start{config, *id, kill_switch}});
  // Another session still occupies the service: wait until nothing runs, then ask once more. The
  // first request leaves config intact because this one sends it again.
  if (!started && started.error() == "native.tunSessionExists") {
    if (auto idle = self->await_idle(cancel); !idle) return std::move(idle).take_error();
    started = service_client::call(*key, Action{Action::Start{std::move(config), *id, kill_switch}});
  }
  if (!started) return std::move(started).take_error();
  if (!started->running) return fail("native.tunCoreNotStarted");
  // With the kill switch asked for, a running core is not enough; the answer must confirm both
  // flags.
  if (kill_switch && !(started->blocking && started->protection_requested))
    return fail("native.tunServiceOperationIncomplete");
  self->outdated_ = tun_service::outdated(*started);
  self->protection_requested_ = started->protection_requested;
  if (auto first = self->poll_session(); first.kind == Poll::Kind::Failed) return fail(first.text);
  return self;
}

ServiceProcess::Poll ServiceProcess::poll_session() {
  std::lock_guard lock(heartbeat_);
  // Handed out once and cleared, without a new exchange.
  if (found_) return *std::exchange(found_, std::nullopt);
  return exchange_if_due();
}

void ServiceProcess::refresh() {
  std::lock_guard lock(heartbeat_);
  if (found_) return;
  if (auto p = exchange_if_due(); p.kind != Poll::Kind::Running) found_ = std::move(p);
}

// The caller must hold heartbeat_, which guards the two time points used here.
ServiceProcess::Poll ServiceProcess::exchange_if_due() {
  const auto now = Clock::now();
  if (last_poll_ && now - *last_poll_ < (ready_ ? 2000ms : 100ms)) return {};
  // Set before the exchange, so a failed attempt also waits out the interval.
  last_poll_ = now;
  auto answer = service_client::exchange(credentials_, Action{Action::Heartbeat{session_}}, service_client::kShortTimeouts);
  if (!answer) {
    // A lost heartbeat still counts as running for a while: failures 4 s and 11 s after the last
    // answer give Running, then Failed.
    if (Clock::now() - last_ok_ >= 10s) return {Poll::Kind::Failed, answer.error()};
    return {};
  }
  last_ok_ = Clock::now();
  ready_ = answer->ready;
  protection_requested_ = answer->protection_requested;
  if (answer->error) return {Poll::Kind::Ended, *answer->error};
  for (const auto& line : answer->logs) remember(*logs_, "[TUN] " + line);
  // The id must match too: a core running for another session means this one is over.
  if (answer->running && answer->session == session_) return {};
  return {Poll::Kind::Ended, "native.tunCoreStopped"};
}

Status ServiceProcess::wait_ready(const Cancel& cancel) {
  const auto deadline = Clock::now() + (outdated_ ? 3s : 30s);
  for (;;) {
    if (cancel && cancel->load()) return fail("native.connectCancelled");
    if (auto p = poll_session(); p.kind != Poll::Kind::Running) return fail(p.text);
    if (ready_) return {};
    if (Clock::now() > deadline) {
      // An outdated service that is still running after its three seconds is accepted without
      // having reported ready.
      if (outdated_) return {};
      return fail("native.tunCoreNotStarted");
    }
    std::this_thread::sleep_for(50ms);
  }
}

Status ServiceProcess::arm() {
  auto r = service_client::call(credentials_, Action{Action::Arm{session_}});
  if (!r) return std::move(r).take_error();
  if (!(r->blocking && r->protection_requested)) return fail("native.tunServiceOperationIncomplete");
  return {};
}

Status ServiceProcess::finish_switch(bool arm) {
  const Action action{Action::FinishSwitch{session_, arm}};
  auto r = service_client::exchange(credentials_, action, service_client::kShortTimeouts);
  // The same request goes out once more after a failed exchange, whether or not the service
  // already acted on the first.
  if (!r) r = service_client::exchange(credentials_, action, service_client::kShortTimeouts);
  if (!r) return std::move(r).take_error();
  if (r->error) return fail(*r->error);
  // Both flags must equal arm, so finish_switch(false) succeeds only when the service reports
  // neither.
  if (r->blocking != arm || r->protection_requested != arm) return fail("native.tunServiceOperationIncomplete");
  return {};
}

// Asks every half second. The deadline is tested after an answer, so a service that falls idle
// late is still noticed by the last query.
Status ServiceProcess::await_idle(const Cancel& cancel) {
  const auto deadline = Clock::now() + 18s;
  for (;;) {
    if (cancel && cancel->load()) return fail("native.connectCancelled");
    auto r = service_client::call(credentials_, Action{Action::Status{}});
    if (!r) return std::move(r).take_error();
    if (!r->running) return {};
    if (Clock::now() > deadline) return fail("native.tunSessionExists");
    std::this_thread::sleep_for(500ms);
  }
}

ExitTest ServiceProcess::poll() {
  auto p = poll_session();
  switch (p.kind) {
    case Poll::Kind::Running:
      return ExitTest::running();
    case Poll::Kind::Ended:
      return ExitTest::ended(std::move(p.text));
    case Poll::Kind::Failed:
      break;
  }
  return ExitTest::failed(std::move(p.text));
}

Status ServiceProcess::stop() {
  auto r = service_client::call(credentials_, Action{Action::Stop{session_}});
  if (!r) return std::move(r).take_error();
  return {};
}

}  // namespace tun_service
