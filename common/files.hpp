// File helpers. Every read is bounded: the size is checked before anything is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zv {

// Reads a whole regular file of at most `limit` bytes. A larger file fails with `too_large` (or a
// default text) before any of it is read.
[[nodiscard]] Result<std::string> read_file_limited(const std::filesystem::path& path, std::uintmax_t limit,
                                                    std::string_view too_large = {});

// The text of errno `code` as the system describes it, with " (os error N)" appended, which is the form
// our error texts carry for system failures.
[[nodiscard]] std::string os_error_text(int code);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
[[nodiscard]] Status write_all(int fd, std::string_view data);

// A temporary directory removed with everything in it when the object goes away (tests, probe runs).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zv
