/*
 * Judges a started core by its local proxy port: a plain TCP connect tests the listener, then HTTP
 * requests raced through that port test whether traffic gets out. Both waits look at the cancel
 * flag and the process on each round, so a lost core ends them early with an error. The race runs
 * on a detached thread that reports through a shared slot, and its failure comes back as a note
 * inside a successful result. Stage reporting stands apart and measures from a start time its
 * caller supplies.
 */
#include "src/lifecycle/startup_checks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/json.hpp"
#include "src/lifecycle/core_process.hpp"
#include "tun-service/src/message.hpp"

namespace startup_checks {

using Clock = std::chrono::steady_clock;

const ProbeTargets& default_probe_targets() {
  static const ProbeTargets targets{{
      "https://cp.cloudflare.com/generate_204",
      "https://www.google.com/generate_204",
      "https://captive.apple.com/library/test/success.html",
      "https://detectportal.firefox.com/success.txt",
  }};
  return targets;
}

void startup_progress(LogRing& logs, connection::Phase phase, EventSink* sink, std::string_view stage,
                      Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A start later than now gives a negative count, which would wrap to a huge number in the
  // unsigned type, so it becomes 0.
  const std::uint64_t ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  remember(logs, message::msg("log.startupProgress", {{"stage", message::text(stage)}, {"milliseconds", ms}}));
  // The log line above is written in every case; only the event depends on the sink and the phase.
  if (!sink || phase == connection::Phase::Connected) return;
  zv::ordered_json payload;
  payload["elapsedMs"] = ms;
  payload["stage"] = std::string(stage);
  (void)sink->emit(kProgressEvent, payload);
}

namespace {

// One TCP connection attempt to 127.0.0.1:port within 50 ms, closed at once.
bool listener_answers(std::uint16_t port) {
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kConnectLimit.count())) == 1) {
      // A refused connection also makes the socket ready, so readiness alone proves nothing;
      // SO_ERROR tells how the connect ended, with 0 for success.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The exit test both waits use; an error text when the core is gone or the connect was cancelled.
std::optional<std::string> core_gone(const std::shared_ptr<CoreProcess>& process, const ConnectInterrupt& interrupt,
                                     bool missing_is_exit) {
  // Cancellation is looked at first and therefore wins over a core that has ended as well.
  if (interrupt->load()) return std::string("native.connectCancelled");
  ExitTest test;
  if (!process) {
    // With no process to ask, wait_for_listener passes false and keeps trying the port, while
    // verify_proxy_egress passes true and treats the absence as an exit.
    if (!missing_is_exit) return std::nullopt;
    test = ExitTest::ended("process missing");
  } else {
    test = process->try_wait();
  }
  if (test.kind == ExitTest::Kind::Failed) return test.text;
  if (test.kind == ExitTest::Kind::Ended)
    return message::msg("native.coreStartFailed", {{"status", message::text(test.text)}});
  return std::nullopt;
}

std::string listen_timeout(std::uint16_t port, int seconds) {
  return message::msg("native.coreListenTimeout", {{"seconds", seconds}, {"port", port}});
}

// Probes can run on several threads, and curl's global setup must happen once before the first
// handle is made; call_once makes later callers wait until it is done.
void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claiming the full size tells curl the data was consumed; a smaller number would abort the
// transfer, and with no callback curl would print the body to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// State of one request in the race. The curl handle keeps pointers to this object and to its error
// buffer, so it must stay at the same address until the handle is cleaned up. A set failure means
// the request has been counted.
struct Probe {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::optional<std::string> failure;
};

}  // namespace

zv::Status wait_for_listener(std::uint16_t port, std::shared_ptr<CoreProcess>& process,
                             const ConnectInterrupt& interrupt) {
  const auto deadline = Clock::now() + kListenerDeadline;
  for (;;) {
    // Asked before the port is tried, so a core seen to have ended is an error even if something
    // else answers there.
    if (auto gone = core_gone(process, interrupt, false)) return zv::fail(std::move(*gone));
    if (listener_answers(port)) return {};
    // Tested after the attempt, so the port is tried at least once. The 30 in the message is
    // written by hand and must follow kListenerDeadline.
    if (Clock::now() >= deadline) return zv::fail(listen_timeout(port, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

zv::Result<std::optional<std::string>> verify_proxy_egress(Core& core, std::uint16_t port,
                                                           const ProbeTargets& targets) {
  // The probe thread may outlive this wait; it only touches this shared slot.
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<zv::Status> result;
    bool closed = false;
  };
  auto channel = std::make_shared<Channel>();
  // The slot, the port and the targets are captured by value, because the caller's references may
  // be gone while the detached thread still runs.
  std::thread([channel, port, targets] {
    std::optional<zv::Status> result;
    try {
      result = check_proxy_egress(port, targets);
    } catch (...) {
    }
    std::lock_guard lock(channel->mutex);
    channel->result = std::move(result);
    channel->closed = true;
    channel->ready.notify_all();
  }).detach();

  std::optional<std::string> note;
  const auto deadline = Clock::now() + kEgressDeadline;
  for (;;) {
    if (auto gone = core_gone(core.process, core.interrupt, true)) return zv::fail(std::move(*gone));
    const auto now = Clock::now();
    // Sleeps at most 200 ms so that a cancel or a core exit is noticed soon, and less near the
    // end: with 80 ms left it waits 80 ms.
    const auto wait = std::min<Clock::duration>(std::chrono::milliseconds(200), deadline > now ? deadline - now : Clock::duration::zero());
    std::unique_lock lock(channel->mutex);
    // The predicate covers a result posted before the wait began as well as spurious wake-ups.
    channel->ready.wait_for(lock, wait, [&] { return channel->closed; });
    if (channel->closed) {
      if (!channel->result) note = "native.proxyEgressTimeout";
      else if (!*channel->result) note = channel->result->error();
      break;
    }
    if (Clock::now() >= deadline) {
      note = "native.proxyEgressTimeout";
      break;
    }
  }
  // The core may have ended since the last round, and a probe result says nothing about that, so
  // process and port are tested again whatever the note is.
  if (auto gone = core_gone(core.process, core.interrupt, true)) return zv::fail(std::move(*gone));
  // A single attempt without waiting, hence 0 seconds in the message.
  if (!listener_answers(port)) return zv::fail(listen_timeout(port, 0));
  return note;
}

// The first 2xx answer wins and the other requests are dropped. Without one, the result is either
// the timeout or the four failures joined in probe order, whichever of them finished first.
zv::Status check_proxy_egress(std::uint16_t port, const ProbeTargets& targets) {
  curl_global();
  const std::string proxy = fmt::format("http://127.0.0.1:{}", port);
  // Measured from before the requests exist, so that their own equal limits never expire first.
  const auto deadline = Clock::now() + kProbeLimit;
  CURLM* multi = curl_multi_init();
  if (!multi) return zv::fail("failed to create the HTTP client");
  std::array<Probe, 4> probes;
  // Also serves a half-built set, skipping probes without a handle. Easy handles must leave the
  // multi handle before they are freed, and the multi handle goes last; each call is followed by a
  // return, so nothing is freed twice.
  auto cleanup = [&] {
    for (auto& p : probes) {
      if (!p.easy) continue;
      curl_multi_remove_handle(multi, p.easy);
      curl_easy_cleanup(p.easy);
    }
    curl_multi_cleanup(multi);
  };
  const long limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit).count();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto& p = probes[i];
    p.easy = curl_easy_init();
    if (!p.easy) {
      cleanup();
      return zv::fail("failed to create the HTTP client");
    }
    curl_easy_setopt(p.easy, CURLOPT_URL, targets.urls[i].c_str());
    curl_easy_setopt(p.easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(p.easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(p.easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(p.easy, CURLOPT_HTTPGET, 1L);
    // A redirect counts as the answer itself: a 302 is recorded as a failure instead of being
    // followed to a page that might return 200.
    curl_easy_setopt(p.easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(p.easy, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(p.easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(p.easy, CURLOPT_FRESH_CONNECT, 1L);
    // Keeps curl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(p.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p.easy, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(p.easy, CURLOPT_ERRORBUFFER, p.error);
    // Lets a finished transfer be traced back to its probe when its message is read below.
    curl_easy_setopt(p.easy, CURLOPT_PRIVATE, &p);
    curl_multi_add_handle(multi, p.easy);
  }

  std::size_t failed = 0;
  while (failed < probes.size()) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Probe* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&p));
      // Each probe is counted at most once, so `failed` equals the number of probes with a failure
      // text.
      if (!p || p->failure) continue;
      if (msg->data.result == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && code <= 299) {
          cleanup();
          return {};
        }
        p->failure = message::msg("native.probeHttpStatus", {{"status", message::text(status_text(code))}});
      } else if (msg->data.result == CURLE_OPERATION_TIMEDOUT) {
        // Every request started with the race and has its length as its limit: the race is over too.
        cleanup();
        return zv::fail("native.proxyEgressTimeout");
      } else {
        std::string text = curl_easy_strerror(msg->data.result);
        // The buffer holds curl's detail for this transfer and may be empty, in which case the
        // general text stands alone.
        if (p->error[0] != '\0') text += std::string(": ") + p->error;
        p->failure = std::move(text);
      }
      ++failed;
    }
    // The race's own limit wins over the requests' equal limits expiring with it.
    const auto now = Clock::now();
    if (now >= deadline) {
      cleanup();
      return zv::fail("native.proxyEgressTimeout");
    }
    // Leaves before the poll, which would have no transfer left to wait for.
    if (failed == probes.size()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // `left` is cut to whole milliseconds, so 0.4 ms becomes 0; adding 1 keeps the poll from
    // returning at once and spinning. With 3000 ms left it waits up to 101 ms, or less if a socket
    // becomes active.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, 100)) + 1, nullptr);
  }
  std::string joined;
  for (const auto& p : probes) {
    if (!joined.empty()) joined += "; ";
    // The loop ends here only when all four probes have failed, so each failure is set and can be
    // dereferenced.
    joined += *p.failure;
  }
  cleanup();
  return zv::fail(std::move(joined));
}

std::string status_text(long code) {
  static const std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A linear search is enough for so short a table. A listed code gives "404 Not Found"; an
  // unlisted one such as 599 falls through to "599 <unknown status code>".
  for (const auto& [value, reason] : kReasons) {
    if (value == code) return fmt::format("{} {}", code, reason);
  }
  return fmt::format("{} <unknown status code>", code);
}

}  // namespace startup_checks
