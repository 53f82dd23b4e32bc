// Delay tests of outbounds: one HTTP request through an outbound on a fresh connection, timed, and the
// history of results that groups pick members by and the controller shows.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/component.hpp"

namespace zv::engine {

class ServiceContext;

// Results of delay tests by outbound tag, newest last; groups read them to pick a member.
class DelayHistory {
 public:
  struct Entry {
    std::chrono::system_clock::time_point time;
    uint32_t delay = 0;  // milliseconds; 0 = failed
  };
  void add(const std::string& tag, uint32_t delay);
  [[nodiscard]] std::deque<Entry> get(const std::string& tag) const;
  [[nodiscard]] std::optional<Entry> last(const std::string& tag) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Entry>> by_tag_;
};

// The history shared by every component of one engine (kept in the service context's values).
[[nodiscard]] std::shared_ptr<DelayHistory> delay_history(ServiceContext& ctx);

// One request without a body for `url` (http or https, the system's roots for TLS) through `outbound` on a
// fresh connection; only the status line is read, and a redirect is a result like any other status.
// The time runs from just before the dial until the answer came.
struct HttpProbe {
  unsigned status = 0;
  std::chrono::steady_clock::duration elapsed{};
};
task<Result<HttpProbe>> http_probe(Outbound& outbound, std::string url, std::string method,
                                   std::chrono::milliseconds timeout);

// Fetches `url` (http or https) through `outbound` on a fresh connection and expects 204; the time in
// milliseconds (at least 1) or the failure.
task<Result<uint32_t>> url_test(Outbound& outbound, std::string url, std::chrono::milliseconds timeout);

// Checks that `url` can be tested: http or https with a host.
Status check_test_url(std::string_view url);

// Tests each outbound of `members` on its own fresh connection, a few at a time, records every result
// in `history` and returns the delays by tag (0 = failed).
task<std::map<std::string, uint32_t>> test_outbounds(std::shared_ptr<DelayHistory> history,
                                                     std::vector<Outbound*> members, std::string url,
                                                     std::chrono::milliseconds timeout);

}  // namespace zv::engine
