/*
 * Maps level names to LogLevel values and back, and writes each event as one line to the file
 * opened by configure, or to standard error when there is none. write does not test the level; the
 * log template does that through enabled before formatting. One mutex covers both swapping the
 * file and writing to it.
 */
#include "engine/base/log.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/files.hpp"

namespace zv::engine {

namespace {
// Both tables are indexed by the numeric LogLevel value, so their order must match the enum, and
// the 7 in parse_log_level their length.
constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
constexpr const char* kKeys[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
}  // namespace

bool parse_log_level(std::string_view text, LogLevel& out) {
  for (int i = 0; i < 7; ++i) {
    if (text == kKeys[i]) {
      out = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

const char* log_level_name(LogLevel level) { return kNames[static_cast<int>(level)]; }

Logger::~Logger() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Logger::configure(bool disabled, LogLevel level, bool timestamp, const std::string& path, std::string& error) {
  std::lock_guard lock(mu_);
  if (!path.empty()) {
    // Owner-only when created: the log records the destinations of every connection.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (f == nullptr) {
      error = "open log output: " + os_error_text(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    // The old file is closed only after the new one has opened, so a failed call leaves the logger
    // as it was.
    if (file_ != nullptr) std::fclose(file_);
    file_ = f;
  }
  disabled_ = disabled;
  level_ = level;
  timestamp_ = timestamp;
  return true;
}

void Logger::write(LogLevel level, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 48);
  if (timestamp_) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    line.append(buf, n);
    line += fmt::format(".{:03d}", static_cast<int>(tv.tv_usec / 1000));
    // The zone offset is formatted apart because the milliseconds go before it: 45,678
    // microseconds give ".045".
    n = std::strftime(buf, sizeof buf, "%z", &tm);
    line.append(buf, n);
    line += ' ';
  }
  line += kNames[static_cast<int>(level)];
  line += ' ';
  // One event is one line whatever the text holds.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard lock(mu_);
  std::FILE* f = file_ != nullptr ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace zv::engine
