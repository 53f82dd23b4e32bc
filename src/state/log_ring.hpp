// The client's log ring: the last 200 time-stamped lines the logs page shows. It has its own mutex so
// that relay threads and background tasks can log without waiting for the connection state, which a
// connect may hold for half a minute. Nobody holding this mutex ever asks for the Core lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class LogRing {
 public:
  static constexpr std::size_t kCapacity = 200;

  // Stamps `text` with the local time and appends the line, dropping the oldest so that at most
  // kCapacity remain. The time is taken under the lock, so lines are in time order.
  void append(std::string_view text);
  // All lines, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

using LogHandle = std::shared_ptr<LogRing>;

// The process's log file (installed once by the desktop shell). remember mirrors each text there at
// level info, without a time stamp of its own.
class LogSink {
 public:
  virtual ~LogSink() = default;
  [[nodiscard]] virtual bool accepts_info() const = 0;
  virtual void info(std::string_view text) = 0;
};

// The sink must outlive every later remember call (in practice: the process). nullptr removes it.
void set_log_sink(LogSink* sink);

// Appends "<local %Y-%m-%d %H:%M:%S>  <text>" to the ring. Takes only the ring's lock. Bytes that are not
// UTF-8 (raw core output) are replaced by U+FFFD so the line can always be sent to the interface.
void remember(LogRing& ring, std::string_view text);
