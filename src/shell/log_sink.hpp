// The platform log: one file in the application's log directory, level info and above. Every part of the
// client may write to it; until `install` has run (and in tests that never call it) nothing is written
// and `accepts` says so, so callers can skip building a line nobody keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace shell::log_sink {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Options {
  std::filesystem::path file;  // the one target
  Level level = Level::Info;
  // The file is moved aside to "<file>.old" (replacing an older one) when it would grow past this size,
  // so the log directory never holds more than two files of this size.
  std::uintmax_t rotate_bytes = 4u << 20;
};

// Opens (creating the directory) the log file and makes it the sink's only target. A second call
// replaces the first target.
[[nodiscard]] zv::Status install(const Options& options);
// Closes the file; later writes are dropped.
void uninstall();

// Whether a record of this level and target would be written. Records of the mDNS and socket-readiness
// libraries are noisy at info, so for those targets only warnings and errors are kept.
[[nodiscard]] bool accepts(Level level, std::string_view target = {});

// One record: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] text" and a newline, local time. Thread-safe.
void write(Level level, std::string_view target, std::string_view text);
inline void info(std::string_view target, std::string_view text) { write(Level::Info, target, text); }
inline void warn(std::string_view target, std::string_view text) { write(Level::Warn, target, text); }
inline void error(std::string_view target, std::string_view text) { write(Level::Error, target, text); }

}  // namespace shell::log_sink
