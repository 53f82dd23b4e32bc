// Saving the quality check's report and the logs page's export: the interface draws the PNG or joins the
// shown lines, this side asks the user where to put it and writes it there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/file_dialog.hpp"

namespace quality_report {

// The desktop's save dialog as the command sees it; the shell implements it on its event loop, tests
// hand in a scripted one.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Offers `default_name` under the one filter and returns at once; `done` is called once, on any
  // thread, with the chosen path or none (cancelled). Dropping `done` unanswered counts as a failure.
  virtual void save_file(const FileDialog::Filter& filter, const std::string& default_name,
                         std::function<void(FileDialog::Answer)> done) = 0;
};

inline constexpr std::size_t kMaxBytes = 8u << 20;  // 8,388,608
inline constexpr std::string_view kDefaultName = "Zorvantel-quality.png";
inline constexpr std::string_view kLogsFailed = "logs.exportFailed";

// 8 to 8 MiB bytes that begin with the PNG signature; else "quality.exportFailed".
[[nodiscard]] zv::Status check_png(std::span<const std::uint8_t> bytes);

// Creates or truncates `path` and writes every byte (short writes and interruptions are resumed).
[[nodiscard]] zv::Status write_report(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// save_quality_report: true when written, false when the user cancelled; "quality.exportFailed" for
// anything else. The dialog's answer is awaited without holding a thread; the write runs on the pool.
[[nodiscard]] boost::asio::awaitable<zv::Result<bool>> save_quality_report(zv::dispatcher::Invocation invocation,
                                                                           SaveDialog& dialog,
                                                                           std::vector<std::uint8_t> png);

// save_logs: the text written where the user chooses, `file_name` (its last component) offered as the
// name; true when written, false when cancelled; "logs.exportFailed" for anything else, a text over
// 8 MiB included.
[[nodiscard]] boost::asio::awaitable<zv::Result<bool>> save_logs(zv::dispatcher::Invocation invocation, SaveDialog& dialog,
                                                                 std::string text, std::string file_name);

}  // namespace quality_report
