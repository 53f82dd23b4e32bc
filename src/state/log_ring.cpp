/*
 * Stores time-stamped log lines in a bounded queue and mirrors each remembered text to an optional
 * process-wide sink. remember passes the raw text to the sink first, then append cleans, stamps
 * and stores it under the ring's mutex.
 */
#include "src/state/log_ring.hpp"

#include <atomic>
#include <ctime>

#include "tun-service/src/utf8.hpp"

namespace {

std::atomic<LogSink*> g_sink{nullptr};

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

void LogRing::append(std::string_view text) {
  // Cleaning needs no shared state, so it is done before the lock.
  std::string clean = utf8::lossy(text);
  std::lock_guard lock(mutex_);
  std::string line = local_timestamp();
  line += "  ";
  line += clean;
  lines_.push_back(std::move(line));
  while (lines_.size() > kCapacity) lines_.pop_front();
}

std::vector<std::string> LogRing::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

void set_log_sink(LogSink* sink) { g_sink.store(sink); }

void remember(LogRing& ring, std::string_view text) {
  // The pointer is loaded once, so the null test and both calls use the same sink even if
  // set_log_sink runs meanwhile.
  if (LogSink* sink = g_sink.load(); sink && sink->accepts_info()) sink->info(text);
  ring.append(text);
}
