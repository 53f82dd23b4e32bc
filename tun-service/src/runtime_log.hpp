// A service's log: one file per local day ("runtime-YYYY-MM-DD.log") in one directory, kept for a week,
// plus the most recent lines in memory so the owner can hand them out in batches. CoreLogLimiter caps
// how many lines of a core's output pass per second, and `capture` ties the two together on a thread
// per output stream of a child process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace runtime_log {

using Date = std::chrono::year_month_day;
// The source of the current time; tests hand in their own to cross midnight or a week.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kMemoryLines = 500;
inline constexpr std::size_t kMaxTextChars = 1024;
inline constexpr std::uintmax_t kReloadBytes = 256 * 1024;
inline constexpr int kKeepDays = 7;

// The local calendar date of `when`.
[[nodiscard]] Date local_date(std::chrono::system_clock::time_point when);
// "runtime-2026-12-15.log"
[[nodiscard]] std::string file_name(Date date);
// The date in a runtime log file name, or none for any other name.
[[nodiscard]] std::optional<Date> log_date(const std::filesystem::path& path);
// Deletes the runtime log files dated 7 or more days before `today`. A file that cannot be deleted does
// not keep the others: every expired file is tried, and the first failure is reported at the end.
[[nodiscard]] zv::Status cleanup(const std::filesystem::path& directory, Date today);

struct Shared;

class RuntimeLog {
 public:
  // Creates the directory (0700), removes expired files, reloads the last lines of the remaining ones.
  // Today's file is opened by the first append or maintain. A clean-up failure fails the open; an entry
  // of the directory that cannot be read is left out of the reload.
  [[nodiscard]] static zv::Result<std::shared_ptr<Shared>> open(const std::filesystem::path& directory,
                                                                WallClock clock = {});

  RuntimeLog(RuntimeLog&& other) noexcept;
  RuntimeLog& operator=(RuntimeLog&&) = delete;
  RuntimeLog(const RuntimeLog&) = delete;
  RuntimeLog& operator=(const RuntimeLog&) = delete;
  ~RuntimeLog();

  // Writes one stamped line (control characters dropped, cut to 1024 characters) to today's file and
  // keeps it in memory. A failed write leaves the memory unchanged.
  [[nodiscard]] zv::Status append(std::string_view text);
  // Rolls over to a new day's file when the local date has changed. A failed clean-up is returned and
  // leaves no file current, so the next append or maintain tries the day change again.
  [[nodiscard]] zv::Status maintain();
  // The lines in memory, oldest first; the memory is empty afterwards.
  [[nodiscard]] std::vector<std::string> drain();

  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  RuntimeLog(std::filesystem::path directory, WallClock clock);
  zv::Status maintain_at(std::chrono::system_clock::time_point now);
  void close_file() noexcept;

  std::filesystem::path directory_;
  WallClock clock_;
  int fd_ = -1;
  std::optional<Date> day_;
  std::deque<std::string> lines_;
};

// The form every owner holds a log in: one mutex for one append, maintain or drain at a time, and the
// log lives until the last handle is gone.
struct Shared {
  explicit Shared(RuntimeLog&& l) : log(std::move(l)) {}
  std::mutex mutex;
  RuntimeLog log;
};
using Handle = std::shared_ptr<Shared>;

// Caps core output per one-second window: 200 ordinary lines and, separately, 50 lines carrying a
// marker ("ERROR", "WARN", "FATAL", "PANIC"), so a burst of noise cannot push out the errors.
class CoreLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Verdict {
    bool keep = false;
    std::optional<std::string> report;  // the summary of lines dropped in the window just ended
  };

  explicit CoreLogLimiter(Clock::time_point start = Clock::now()) noexcept : window_start_(start) {}
  [[nodiscard]] Verdict accept(Clock::time_point now, std::string_view line);
  // The summary of lines dropped so far, once.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::uint64_t normal_ = 0;
  std::uint64_t important_ = 0;
  std::uint64_t dropped_ = 0;
  Clock::time_point window_start_;
};

// Reads a child's output stream line by line through one 8 KiB buffer. A line is at most kMaxLine bytes
// (its line feed included); a longer one arrives in pieces, so a core that never writes a line feed
// cannot make the reader hold unbounded memory.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  explicit LineReader(int fd) noexcept : fd_(fd) {}
  // The next line with its line feed (the last one of the stream may lack it); false at the end of the
  // stream or on a read error. The bytes are passed on as read, valid UTF-8 or not.
  bool next(std::string& line);

 private:
  int fd_;
  std::array<char, 8192> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// A capture thread runs by itself; the handle only lets a caller wait for it, and may be dropped.
class CaptureHandle {
 public:
  explicit CaptureHandle(std::shared_future<void> done) : done_(std::move(done)) {}
  void wait() const { done_.wait(); }
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::shared_future<void> done_;
};

// Reads `fd` (a child's standard output or error; taken over and closed at its end) line by line on a
// thread of its own and appends what a fresh CoreLogLimiter keeps to `log`. Fails only when the thread
// cannot be started, in which case `fd` is closed.
[[nodiscard]] zv::Result<CaptureHandle> capture(int fd, Handle log);

}  // namespace runtime_log
