/*
 * Runs one privileged command that clears the DNS cache and turns its end into a status.
 * flush_dns_cache takes the process-wide lock, platform_command picks the tool, and execute starts
 * it and polls until it ends or the limit passes. The command's output is read back only when it
 * fails, to explain the error.
 */
#include "src/lifecycle/dns_repair.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/state/text.hpp"
#include "tun-service/src/message.hpp"
#include "tun-service/src/utf8.hpp"

namespace dns_repair {

namespace {

using text::trim;


// Held for the whole run, prompt included; a second caller is refused at once instead of queueing.
std::mutex repair_lock;

constexpr std::chrono::milliseconds kPoll{50};

std::string failed(std::string_view error) {
  return message::msg("native.dnsRepairFailed", {{"error", message::text(error)}});
}

// The first 4096 bytes of the combined output; bytes that are not UTF-8 within them count as none.
std::string output_of(int fd) {
  std::string bytes(kOutputLimit, '\0');
  size_t got = 0;
  // The command writes through the same open file, so the offset stands after its output; without
  // the rewind the read would start at the end.
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  bytes.resize(got);
  // An empty answer makes execute report the exit status instead.
  if (!utf8::valid(bytes)) return {};
  return trim(bytes);
}

}  // namespace

zv::Result<std::vector<std::string>> platform_command(const Platform& platform) {
  for (const auto& tool : platform.tools) {
    std::error_code ec;
    // With an error code passed in, a path that cannot be examined is skipped like a missing one
    // instead of throwing.
    if (!std::filesystem::is_regular_file(tool.program, ec)) continue;
    std::vector<std::string> command{platform.pkexec.string(), tool.program.string()};
    command.insert(command.end(), tool.arguments.begin(), tool.arguments.end());
    return command;
  }
  return zv::fail("native.dnsRepairUnsupported");
}

zv::Status execute(const std::vector<std::string>& command, std::chrono::nanoseconds limit) {
  // A file takes any amount of output without a reader, whereas a full pipe would block the
  // command while this loop only polls. It has no name, so nothing is left to delete.
  const int file = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file < 0) return zv::fail(zv::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file};

  zv::SpawnOptions options;
  options.output_fd = file;
  auto spawned = zv::spawn(command, options);
  if (!spawned) return zv::fail(failed(spawned.error()));
  zv::Child child = std::move(*spawned);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the deadline, so a command that finished during the last sleep still counts
    // as finished, not as timed out.
    if (auto status = child.try_wait()) {
      if (status->success()) return {};
      std::string text = output_of(file);
      if (text.empty()) text = core_process::exit_text(*status);
      return zv::fail(failed(text));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.signal(SIGKILL);
      // Collects the killed child so that it does not stay behind as a zombie.
      child.wait();
      return zv::fail("native.dnsRepairTimeout");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

zv::Status flush_dns_cache(const Platform& platform, std::chrono::nanoseconds limit) {
  std::unique_lock lock(repair_lock, std::try_to_lock);
  if (!lock.owns_lock()) return zv::fail("native.connectionBusy");
  auto command = platform_command(platform);
  if (!command) return std::move(command).take_error();
  return execute(*command, limit);
}

}  // namespace dns_repair
