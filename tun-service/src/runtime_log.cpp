/*
 * Keeps a log as dated files plus a bounded queue of recent lines, and feeds it from child output.
 * Opening removes expired files and refills the queue from the newest file backwards; an append
 * first settles which day's file is current, then writes, then queues the line. Captured output
 * passes through a line reader and a rate limiter on a detached thread, which takes the shared
 * mutex only when there is a line or report to write. RuntimeLog does no locking itself, so
 * threads sharing one must hold that mutex around its calls.
 */
#include "runtime_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "utf8.hpp"

namespace runtime_log {

namespace fs = std::filesystem;
using zv::fail;
using zv::Result;
using zv::Status;

namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // localtime_r fills this local buffer, so capture threads stamping different logs at once do not
  // share the static one of localtime.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string stamp(std::chrono::system_clock::time_point when) {
  const std::tm tm = local_tm(when);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string error_text(const std::error_code& ec) { return zv::os_error_text(ec.value()); }

// Parses an unsigned decimal field of at least `min` and at most `max` digits.
std::optional<int> digits(std::string_view& s, size_t min, size_t max) {
  // The largest `max` passed in is 9, and 999,999,999 fits an int, so the sum cannot overflow. The
  // view moves past the digits only on success.
  size_t n = 0;
  int value = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n < min) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

// Drops control characters (C0, DEL, C1: tabs and line breaks included) and keeps the first 1024
// characters of what remains.
std::string clean(std::string_view text) {
  const std::string decoded = utf8::lossy(text);
  std::string out;
  out.reserve(std::min(decoded.size(), kMaxTextChars * 4));
  size_t chars = 0;
  for (size_t i = 0; i < decoded.size() && chars < kMaxTextChars;) {
    const auto c = static_cast<unsigned char>(decoded[i]);
    // The lead byte alone gives the sequence length, which relies on lossy() having replaced
    // malformed input first. C1 controls are encoded as C2 80 to C2 9F, so C2 needs a look at its
    // second byte: C2 85 is dropped, while C2 A0 is kept.
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && static_cast<unsigned char>(decoded[i + 1]) < 0xA0);
    if (!control) {
      out.append(decoded, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

// The last lines of one file: at most its last 256 KiB, starting after the first line break there when
// the file is larger (the cut line is partial), at most kMemoryLines of them.
Result<std::vector<std::string>> tail_lines(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(zv::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(zv::os_error_text(errno));
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  const bool cut = size > kReloadBytes;
  if (cut && ::lseek(fd, static_cast<off_t>(size - kReloadBytes), SEEK_SET) < 0) return fail(zv::os_error_text(errno));
  // The size is fixed by the fstat above, so bytes appended meanwhile are not read; if the file
  // shrinks, read returns 0 and the buffer is trimmed to what arrived.
  std::string data(static_cast<size_t>(std::min(size, kReloadBytes)), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(zv::os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string_view rest = data;
  if (cut) {
    // If the window has no line break at all, it lies inside one long line and yields nothing.
    const auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  std::vector<std::string_view> pieces;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // A last line without a line feed still counts, while a final line feed adds no empty line
    // after it.
    if (nl == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  const size_t from = pieces.size() > kMemoryLines ? pieces.size() - kMemoryLines : 0;
  std::vector<std::string> out;
  out.reserve(pieces.size() - from);
  for (size_t i = from; i < pieces.size(); ++i) out.push_back(utf8::lossy(pieces[i]));
  return out;
}

// The runtime log files of `directory`. An entry the system fails to hand out is skipped, so one bad
// entry does not hide the files listed after it; a stream that keeps failing ends the listing.
Result<std::vector<fs::path>> log_files(const fs::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return fail(zv::os_error_text(errno));
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  constexpr int kFailuresInARow = 16;
  std::vector<fs::path> files;
  for (int failures = 0; failures < kFailuresInARow;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      ++failures;
      continue;
    }
    failures = 0;
    const fs::path path = directory / entry->d_name;
    if (log_date(path)) files.push_back(path);
  }
  return files;
}

}  // namespace

Date local_date(std::chrono::system_clock::time_point when) {
  const std::tm tm = local_tm(when);
  // std::tm counts years from 1900 and months from 0: 126 and 11 stand for December 2026.
  return Date{std::chrono::year(tm.tm_year + 1900), std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

std::string file_name(Date date) {
  return fmt::format("runtime-{:04}-{:02}-{:02}.log", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<Date> log_date(const fs::path& path) {
  const std::string name = path.filename().native();
  // The 12 is the 8-character prefix plus the 4-character suffix, so the length passed to substr
  // below cannot wrap around. "runtime-.log" passes this test and then fails for want of a year.
  if (!utf8::valid(name) || name.size() < 12 || !name.starts_with("runtime-") || !name.ends_with(".log"))
    return std::nullopt;
  std::string_view s = std::string_view(name).substr(8, name.size() - 12);
  const auto y = digits(s, 4, 9);
  if (!y || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  // One digit is enough for month and day, so "runtime-2026-1-5.log" is recognised although
  // file_name() pads with zeros.
  const auto m = digits(s, 1, 2);
  if (!m || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  const auto d = digits(s, 1, 2);
  if (!d || !s.empty()) return std::nullopt;
  const Date date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                  std::chrono::day(static_cast<unsigned>(*d))};
  // The digit counts alone would let through dates such as 2026-02-30.
  if (!date.ok()) return std::nullopt;
  return date;
}

Status cleanup(const fs::path& directory, Date today) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(error_text(ec));
  const auto today_days = std::chrono::sys_days(today);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(error_text(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(error_text(ec));
    // symlink_status does not follow links, so a symbolic link with a log file's name is left
    // alone.
    if (!fs::is_regular_file(status)) continue;
    const auto date = log_date(it->path());
    if (!date) continue;
    // Whole calendar days are compared. With today 15 December, a file of 9 December is 6 days old
    // and stays, one of 8 December is 7 days old and goes; a future date gives a negative count
    // and stays.
    if ((today_days - std::chrono::sys_days(*date)).count() < kKeepDays) continue;
    // A file that cannot be deleted ends the clean-up: the owner hears of it at once, and the next day
    // change tries again.
    if (!fs::remove(it->path(), ec) && ec) return fail(error_text(ec));
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before its
  // own check can run, so that error is caught here.
  if (ec) return fail(error_text(ec));
  return {};
}

RuntimeLog::RuntimeLog(fs::path directory, WallClock clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// The source must give up its descriptor, or its destructor would close the file under the new
// owner.
RuntimeLog::RuntimeLog(RuntimeLog&& other) noexcept
    : directory_(std::move(other.directory_)),
      clock_(std::move(other.clock_)),
      fd_(std::exchange(other.fd_, -1)),
      day_(std::exchange(other.day_, std::nullopt)),
      lines_(std::move(other.lines_)) {}

RuntimeLog::~RuntimeLog() { close_file(); }

void RuntimeLog::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::shared_ptr<Shared>> RuntimeLog::open(const fs::path& directory, WallClock clock) {
  RuntimeLog log(directory, std::move(clock));
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(error_text(ec));
  // create_directories leaves the mode of an existing directory alone, so the mode is set
  // explicitly each time.
  if (::chmod(directory.c_str(), 0700) != 0) return fail(zv::os_error_text(errno));

  if (auto st = cleanup(directory, local_date(log.clock_())); !st) return fail(st.error());

  auto listed = log_files(directory);
  if (!listed) return std::move(listed).take_error();
  std::vector<fs::path> files = std::move(*listed);
  // The zero-padded names from file_name() sort in date order, which the backward walk below
  // depends on.
  std::sort(files.begin(), files.end());

  // Files and their lines are both walked newest first and pushed to the front, so the queue ends
  // up oldest first. If the newest file gives 300 lines and the one before it 400, all 300 and the
  // last 200 of the older file are kept.
  for (auto file = files.rbegin(); file != files.rend() && log.lines_.size() < kMemoryLines; ++file) {
    auto lines = tail_lines(*file);
    if (!lines) return std::move(lines).take_error();
    for (auto line = lines->rbegin(); line != lines->rend() && log.lines_.size() < kMemoryLines; ++line)
      log.lines_.push_front(std::move(*line));
  }
  return std::make_shared<Shared>(std::move(log));
}

Status RuntimeLog::maintain() { return maintain_at(clock_()); }

Status RuntimeLog::maintain_at(std::chrono::system_clock::time_point now) {
  const Date today = local_date(now);
  // An empty day_ never equals today, so the first call always goes on to open a file. The test is
  // for a different date, not a later one, so a clock set back also switches files.
  if (day_ == today) return {};
  close_file();
  // day_ has a value only while fd_ is open. Clearing both before the steps that can fail keeps an
  // early return from leaving a date that matches a closed descriptor.
  day_.reset();
  if (auto st = cleanup(directory_, today); !st) return st;
  const fs::path path = directory_ / file_name(today);
  // O_APPEND without truncation lets a restart on the same day continue the existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(zv::os_error_text(errno));
  fd_ = fd;
  day_ = today;
  return {};
}

Status RuntimeLog::append(std::string_view text) {
  // One reading of the clock for both the day and the stamp, so a line never lands in the file of the
  // day before its own stamp.
  const auto now = clock_();
  if (auto st = maintain_at(now); !st) return st;
  std::string line = stamp(now);
  line += "  ";
  line += clean(text);
  line += '\n';
  if (auto st = zv::write_all(fd_, line); !st) return st;
  // The queue holds lines without their line feed, the same form in which tail_lines() reloads
  // them.
  line.pop_back();
  lines_.push_back(std::move(line));
  if (lines_.size() > kMemoryLines) lines_.pop_front();
  return {};
}

std::vector<std::string> RuntimeLog::drain() {
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------------

namespace {

std::string burst_report(std::uint64_t dropped) {
  return fmt::format("[log-rate-limit] omitted {} core log lines during a burst", dropped);
}

// The search is case-sensitive and matches anywhere in the line, even inside a longer word.
bool marked(std::string_view line) {
  for (std::string_view marker : {"ERROR", "WARN", "FATAL", "PANIC"})
    if (line.find(marker) != std::string_view::npos) return true;
  return false;
}

}  // namespace

CoreLogLimiter::Verdict CoreLogLimiter::accept(Clock::time_point now, std::string_view line) {
  Verdict verdict;
  // A window starts at the first line that finds the old one expired, not on a fixed grid. The
  // report therefore waits for that line: after 260 ordinary lines within a second, 60 are
  // dropped, and the next line a second or more after the window's start carries the report of 60.
  if (now > window_start_ && now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    normal_ = 0;
    important_ = 0;
    if (dropped_ > 0) {
      verdict.report = burst_report(dropped_);
      dropped_ = 0;
    }
  }
  const bool important = marked(line);
  auto& count = important ? important_ : normal_;
  const std::uint64_t budget = important ? 50 : 200;
  if (count < budget) {
    ++count;
    verdict.keep = true;
  } else {
    // Both kinds of line share this one count, so a report does not tell them apart.
    ++dropped_;
  }
  return verdict;
}

std::optional<std::string> CoreLogLimiter::finish() {
  if (dropped_ == 0) return std::nullopt;
  auto report = burst_report(dropped_);
  dropped_ = 0;
  return report;
}

// ---------------------------------------------------------------------------------------------------

bool LineReader::next(std::string& line) {
  line.clear();
  // Bytes left in the buffer after a line feed stay there for the next call. A line of 5000 bytes
  // comes out as pieces of 4096 and 904.
  while (line.size() < kMaxLine) {
    if (pos_ == len_) {
      ssize_t n;
      do n = ::read(fd_, buf_.data(), buf_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) return false;
      // Text gathered before the end of the stream is handed out as a last line; the following
      // call then finds nothing and returns false.
      if (n == 0) return !line.empty();
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t room = std::min(kMaxLine - line.size(), len_ - pos_);
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', room);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : room;
    line.append(start, take);
    pos_ += take;
    if (nl) return true;
  }
  return true;
}

namespace {

void capture_loop(int fd, const Handle& log) {
  LineReader reader(fd);
  CoreLogLimiter limiter;
  std::string raw;
  while (reader.next(raw)) {
    // A long line split inside a multi-byte character gets replacement characters at the cut. The
    // line feed still attached is removed later by clean().
    const std::string line = utf8::lossy(raw);
    auto verdict = limiter.accept(CoreLogLimiter::Clock::now(), line);
    // Dropped lines cost no lock and no write.
    if (!verdict.keep && !verdict.report) continue;
    std::lock_guard lock(log->mutex);
    // The report goes first because the lines it counts came before this one. It can also come
    // with a line that is itself kept, so both are handled under one lock.
    if (verdict.report) (void)log->log.append(*verdict.report);
    if (verdict.keep) {
      // A failed write does not end the loop: the stream must go on being read, or a child writing
      // to a full pipe would block.
      if (auto st = log->log.append(line); !st) fmt::print(stderr, "Log write failed: {}\n", st.error());
    }
  }
  // Drops in the last window have no later line to carry their report, so it is written when the
  // stream ends.
  if (auto report = limiter.finish()) {
    std::lock_guard lock(log->mutex);
    (void)log->log.append(*report);
  }
}

}  // namespace

Result<CaptureHandle> capture(int fd, Handle log) {
  // The promise is shared with the thread, so it stays alive until set_value even when the caller
  // drops the handle; a future made from a promise does not block on destruction.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  try {
    std::thread([fd, log = std::move(log), done] {
      capture_loop(fd, log);
      ::close(fd);
      // Set last, so a finished wait means that the remaining output has been processed and the
      // descriptor closed.
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return fail(zv::os_error_text(e.code().value()));
  }
  return CaptureHandle(std::move(future));
}

}  // namespace runtime_log
