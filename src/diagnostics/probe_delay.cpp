/*
 * Measures how fast one node of a probe session answers, and separately how quickly a node's
 * server accepts a plain TCP connection. For latency, `delay` looks up the session, claims one of
 * the shared delay slots, finds the node's port and hop count, and sends HEAD requests through a
 * single curl handle. Reusing that handle lets the second request travel over the connection the
 * first one opened. `node_connect_millis` needs no session, slot or proxy: it resolves the host
 * and connects to it directly.
 */
#include "src/diagnostics/probe_delay.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "src/diagnostics/probe_http.hpp"
#include "tun-service/src/message.hpp"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Releases the delay slot on every way out.
class Slot {
 public:
  // The count is raised first and judged by its previous value, so two threads cannot both get the
  // last slot: a previous 63 gets it, while 64 is refused and taken back at once.
  Slot() : taken_(active().fetch_add(1) < kDelaySlots) {
    if (!taken_) active().fetch_sub(1);
  }
  ~Slot() {
    // A refused slot already gave its count back in the constructor; lowering it again would admit
    // too many tests.
    if (taken_) active().fetch_sub(1);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  [[nodiscard]] bool taken() const { return taken_; }

 private:
  bool taken_;
};

// curl reads a timeout of 0 as no limit, so a limit that truncates to 0 ms becomes 1 ms.
long timeout_ms(Seconds limit) { return std::max(1L, static_cast<long>(limit.count() * 1000.0)); }

struct Head {
  CURLcode code = CURLE_OK;
  long status = 0;
};

Head head(CURL* h, const std::string& url, Seconds limit) {
  Head out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(limit));
  out.code = curl_easy_perform(h);
  if (out.code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

std::uint32_t at_least_one(std::uint32_t ms) { return ms == 0 ? 1 : ms; }

// Shares the time left equally among the addresses not yet tried. With 6 s and two addresses the
// first may take 3 s; if it fails after 1 s, the second gets the remaining 5 s. The first 204
// answer decides the result.
zv::Result<DelayResult> measure_delay_any(CURL* h, const char* error_buffer, const std::vector<std::string>& urls,
                                          Seconds whole, Seconds warm_limit) {
  const auto start = Clock::now();
  std::optional<std::string> first_error;
  std::size_t left = urls.size();
  for (const auto& url : urls) {
    const Seconds remaining = std::max(Seconds(0), Seconds(whole - (Clock::now() - start)));
    // Applies only after a failure, so the first address is tried however short the time.
    if (first_error && remaining < Seconds(0.5)) break;
    const Seconds attempt = std::max(Seconds(0.001), remaining / static_cast<double>(left));
    const auto cold_start = Clock::now();
    const Head cold = head(h, url, attempt);
    std::string error;
    if (cold.code != CURLE_OK) {
      error = describe_request_error(cold.code, error_buffer);
    } else if (cold.status != 204) {
      error = http_status_error(cold.status);
    } else {
      const Seconds cold_time = Clock::now() - cold_start;
      const std::uint32_t c = at_least_one(whole_millis_u32(cold_time.count()));
      // The warm request lives on what the cold one left of this attempt: 1 s used of 3 s leaves 2
      // s, further capped by `warm_limit`.
      const Seconds budget = attempt - Seconds(Clock::now() - cold_start);
      if (budget <= Seconds(0)) return DelayResult{c, c, false};
      const auto warm_start = Clock::now();
      const Head warm = head(h, url, std::min(budget, warm_limit));
      if (warm.code == CURLE_OK && warm.status == 204) {
        const std::uint32_t w = at_least_one(whole_millis_u32(Seconds(Clock::now() - warm_start).count()));
        return DelayResult{w, c, true};
      }
      // A failed warm request is no error; the cold time then fills both fields.
      return DelayResult{c, c, false};
    }
    // Later addresses never replace the first error, which is what the caller gets when all fail.
    if (!first_error) first_error = std::move(error);
    --left;
  }
  return zv::fail(first_error.value_or("native.probeTimedOut"));
}

}  // namespace

zv::ordered_json DelayResult::to_json() const {
  zv::ordered_json out = zv::ordered_json::object();
  out["delay"] = delay;
  out["coldDelay"] = cold_delay;
  out["warmed"] = warmed;
  return out;
}

zv::Result<DelayResult> delay(const Settings& settings, const std::string& session, const std::string& tag) {
  // The lookups of `target`, with the slot gate between the stopped check and the tag lookup.
  auto handle = current(session);
  if (!handle) return std::move(handle).take_error();
  // Held until return, so the slot covers both requests.
  Slot slot;
  if (!slot.taken()) return zv::fail("native.probeSlotsBusy");
  auto port = (*handle)->ports.find(tag);
  if (port == (*handle)->ports.end()) return zv::fail("native.probeNodeNotFound");
  const Target found{*handle, port->second};
  std::uint32_t hops = 1;
  if (auto it = found.session->hops.find(tag); it != found.session->hops.end()) hops = it->second;
  // A node reached through other nodes (two or more hops) gets longer limits; a tag without a hop
  // entry counts as one hop.
  const Seconds whole(hops >= 2 ? 60.0 : 6.0);
  const Seconds warm(hops >= 2 ? 10.0 : 2.0);

  // Declared before the handle because curl keeps the pointer until the handle is cleaned up.
  char error_buffer[CURL_ERROR_SIZE];
  auto h = proxied_handle(found, settings, error_buffer);
  if (!h) return std::move(h).take_error();
  return measure_delay_any(h->get(), error_buffer, settings.latency_urls, whole, warm);
}

zv::Status check_node_address(const std::string& host, std::uint16_t port) {
  if (host.empty() || host.size() > 253 || port == 0) return zv::fail("native.nodeAddressInvalid");
  return {};
}

zv::Result<std::uint32_t> node_connect_millis(const std::string& host, std::uint16_t port) {
  if (auto valid = check_node_address(host, port); !valid) return std::move(valid).take_error();
  // Taken before the name lookup, so the result includes the lookup and any addresses that failed
  // earlier.
  const auto start = Clock::now();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    const std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return zv::fail(message::msg("native.nodeResolveFailed", {{"error", message::text(text)}}));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  int tried = 0;
  for (addrinfo* a = list; a && tried < 4; a = a->ai_next, ++tried) {
    // Non-blocking, so that the wait for the connection is bounded by the poll below and not by
    // the system's own timeout.
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const auto deadline = Clock::now() + std::chrono::milliseconds(900);
      for (;;) {
        // Recomputed on each round, so a signal that interrupts poll does not extend the 900 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 1) {
          // A failed connection also makes the socket writable; only SO_ERROR tells success from
          // refusal.
          int err = 0;
          socklen_t len = sizeof err;
          connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    ::close(fd);
    if (connected) return whole_millis_u32(Seconds(Clock::now() - start).count());
  }
  // Also the answer when every tried address refused at once, not just when time ran out.
  return zv::fail("native.nodeConnectTimeout");
}

}  // namespace probe
