// Strict reading of the configuration document. Every object is read through `Object`, which remembers
// the members it handed out, so a member nobody asked for is refused with its path
// ("outbounds[2].tls: unknown field \"foo\""). Fields that take a list also take a single value, and
// durations are written the Go way ("300ms", "1h30m").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zv::engine {

using Duration = std::chrono::nanoseconds;

// Go duration syntax: an optional sign, then one or more decimal numbers (with an optional fraction),
// each followed by a unit of ns, us, µs, ms, s, m or h. "0" alone is allowed.
[[nodiscard]] std::optional<Duration> parse_duration(std::string_view text);
[[nodiscard]] std::string format_duration(Duration d);

// A decoding failure; `what()` is "<path>: <message>" (or the message alone at the root).
class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string& path, const std::string& message);
};

// Parses the document text, accepting // and /* */ comments.
[[nodiscard]] json parse_document(std::string_view text);

class Object {
 public:
  // Throws DecodeError unless `value` is an object.
  Object(const json& value, std::string path);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string child_path(std::string_view key) const;
  // The member, or null when absent or null. Marks it as known.
  [[nodiscard]] const json* get(std::string_view key);
  [[nodiscard]] bool has(std::string_view key) const;
  // Marks a member as known without reading it (read elsewhere).
  void accept(std::string_view key) { (void)get(key); }

  std::string string(std::string_view key, std::string fallback = {});
  bool boolean(std::string_view key, bool fallback = false);
  int64_t integer(std::string_view key, int64_t min, int64_t max, int64_t fallback = 0);
  Duration duration(std::string_view key, Duration fallback = Duration::zero());
  // A string or a list of strings.
  std::vector<std::string> strings(std::string_view key);
  // An integer or a list of integers within bounds.
  std::vector<int64_t> integers(std::string_view key, int64_t min, int64_t max);
  // The member as an object (absent -> nullopt).
  std::optional<Object> object(std::string_view key);
  // The member as a list; each element with its path ("key[i]"). A single value counts as a list of one.
  std::vector<std::pair<const json*, std::string>> list(std::string_view key);

  // Refuses the first member nobody read.
  void finish() const;

  [[noreturn]] void fail(std::string_view key, const std::string& message) const;
  [[noreturn]] void fail_here(const std::string& message) const;

 private:
  const json* value_;
  std::string path_;
  std::set<std::string, std::less<>> used_;
};

[[nodiscard]] std::string join_path(const std::string& parent, std::string_view key);
[[nodiscard]] std::string index_path(const std::string& parent, size_t index);

}  // namespace zv::engine
