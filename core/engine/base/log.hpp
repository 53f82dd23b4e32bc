// Engine log: one line per event, "<time> <LEVEL> <text>", upper-case level names and no colour, because
// the desktop client scans these lines for the level words.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zv::engine {

enum class LogLevel { trace = 0, debug, info, warn, error, fatal, panic };

// Parses "trace", "debug", "info", "warn", "error", "fatal", "panic".
[[nodiscard]] bool parse_log_level(std::string_view text, LogLevel& out);
[[nodiscard]] const char* log_level_name(LogLevel level);

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens `path` for appending when given; standard error otherwise.
  bool configure(bool disabled, LogLevel level, bool timestamp, const std::string& path, std::string& error);

  [[nodiscard]] bool enabled(LogLevel level) const noexcept {
    return !disabled_.load(std::memory_order_relaxed) && level >= level_.load(std::memory_order_relaxed);
  }
  void write(LogLevel level, std::string_view text);

  template <class... A>
  void log(LogLevel level, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level)) write(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) { log(LogLevel::debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) { log(LogLevel::info, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) { log(LogLevel::warn, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) { log(LogLevel::error, f, std::forward<A>(a)...); }

 private:
  std::atomic<bool> disabled_{false};
  std::atomic<LogLevel> level_{LogLevel::info};
  bool timestamp_ = true;
  std::FILE* file_ = nullptr;  // owned when not stderr
  std::mutex mu_;
};

}  // namespace zv::engine
