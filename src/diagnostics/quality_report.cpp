/*
 * Asks the user where to save a PNG or a log text and writes the bytes there. Both entry points
 * check their input first and then share one coroutine, which waits for the dialog, sorts its
 * answer into cancelled, failed or chosen, and hands the write to the blocking pool. The dialog's
 * callback becomes an awaitable through a one-shot object that answers once, even if the callback
 * is dropped. Error details end here: the caller sees one fixed key per command.
 */
#include "src/diagnostics/quality_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/await_on.hpp"
#include "common/files.hpp"

namespace quality_report {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view kFailed = "quality.exportFailed";

// Calls its completion once: with the dialog's answer, or with a failure when the dialog dropped the
// callback without answering (so the command never waits forever).
struct OneShot {
  std::function<void(FileDialog::Answer)> complete;
  void answer(FileDialog::Answer a) {
    // Emptying `complete` before the call makes later answers do nothing, the destructor's
    // included; completing the same handler twice would resume the coroutine twice.
    if (auto c = std::exchange(complete, nullptr)) c(std::move(a));
  }
  ~OneShot() { answer(zv::fail("the dialog closed without an answer")); }
};

boost::asio::awaitable<FileDialog::Answer> ask(SaveDialog& dialog, FileDialog::Filter filter, std::string name) {
  auto answer = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(std::optional<FileDialog::Answer>)>(
      [&dialog, &filter, &name](auto handler) {
        // The handler can only be moved, while std::function needs a copyable target, so the
        // lambdas share it through a pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto shot = std::make_shared<OneShot>();
        shot->complete = [shared](FileDialog::Answer a) {
          auto executor = boost::asio::get_associated_executor(*shared);
          // The dialog may answer on any thread; posting brings the coroutine back on its own
          // executor.
          boost::asio::post(executor, [shared, a = std::move(a)]() mutable {
            (*shared)(std::optional<FileDialog::Answer>(std::move(a)));
          });
        };
        // Only the callback keeps `shot` alive once this lambda returns, so destroying its last
        // copy runs the destructor and ends the wait with a failure.
        dialog.save_file(filter, name, [shot](FileDialog::Answer a) { shot->answer(std::move(a)); });
      },
      boost::asio::use_awaitable);
  co_return std::move(*answer);
}

boost::asio::awaitable<std::optional<zv::Status>> write_on_pool(std::filesystem::path path,
                                                                std::vector<std::uint8_t> bytes) {
  co_return write_report(path, bytes);
}

}  // namespace

zv::Status check_png(std::span<const std::uint8_t> bytes) {
  // The size test comes first because std::equal reads eight bytes from `bytes` without checking
  // its end.
  if (bytes.size() < kSignature.size() || bytes.size() > kMaxBytes ||
      !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()))
    return zv::fail(std::string(kFailed));
  return {};
}

zv::Status write_report(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zv::fail(zv::os_error_text(errno));
  auto written = zv::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Closing before either test frees the descriptor on every path. Its result counts because some
  // file systems report a failed write only at close.
  const bool closed = ::close(fd) == 0;
  if (!written) return written;
  if (!closed) return zv::fail(zv::os_error_text(errno));
  return {};
}

namespace {

boost::asio::awaitable<zv::Result<bool>> save_through_dialog(zv::dispatcher::Invocation invocation, SaveDialog& dialog,
                                                             FileDialog::Filter filter, std::string default_name,
                                                             std::vector<std::uint8_t> bytes, std::string failed) {
  auto answer = co_await ask(dialog, std::move(filter), std::move(default_name));
  if (!answer) co_return zv::fail(failed);
  // The outer layer of the answer is failure, the inner one cancellation: no path means the user
  // backed out, which is `false` and not an error.
  if (!answer->has_value()) co_return false;
  const std::filesystem::path path = **answer;
  if (path.empty()) co_return zv::fail(failed);
  auto written = co_await zv::await_on(invocation.runtime->blocking_pool(), write_on_pool(path, std::move(bytes)));
  if (!written || !*written) co_return zv::fail(failed);
  co_return true;
}

}  // namespace

boost::asio::awaitable<zv::Result<bool>> save_quality_report(zv::dispatcher::Invocation invocation,
                                                             SaveDialog& dialog, std::vector<std::uint8_t> png) {
  if (!check_png(png)) co_return zv::fail(std::string(kFailed));
  FileDialog::Filter filter{"PNG", {"png"}};
  co_return co_await save_through_dialog(std::move(invocation), dialog, std::move(filter), std::string(kDefaultName),
                                         std::move(png), std::string(kFailed));
}

boost::asio::awaitable<zv::Result<bool>> save_logs(zv::dispatcher::Invocation invocation, SaveDialog& dialog,
                                                   std::string text, std::string file_name) {
  // The name is only the dialog's suggestion; a path in it would point the dialog elsewhere.
  const std::string name = std::filesystem::path(file_name).filename().string();
  // Taking the last component turns "/tmp/a.log" into "a.log" but "logs/" into an empty name, and
  // leaves ".." as it is, hence these tests.
  if (text.size() > kMaxBytes || name.empty() || name == "." || name == "..")
    co_return zv::fail(std::string(kLogsFailed));
  FileDialog::Filter filter{"Log", {"log"}};
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  co_return co_await save_through_dialog(std::move(invocation), dialog, std::move(filter), name, std::move(bytes),
                                         std::string(kLogsFailed));
}

}  // namespace quality_report
