#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <regex>

#include "common/files.hpp"
#include "common/process.hpp"
#include "tun-service/src/runtime_log.hpp"

using namespace runtime_log;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = CoreLogLimiter::Clock;

namespace {

// A directory entry the system fails to hand out. The test names an entry and which sighting of it
// fails; that readdir call reports EIO and leaves the stream where it was, as a transient error would.
struct UnreadableEntry {
  std::string name;
  int fail_on_sighting = 0;
  int sightings = 0;
  bool failed = false;
};
UnreadableEntry* unreadable = nullptr;

}  // namespace

namespace {

// Both names, as the library's directory iterator and our own listing may call either.
template <typename Entry>
Entry* read_entry(DIR* dir, const char* symbol) {
  using Real = Entry* (*)(DIR*);
  const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, symbol));
  const long position = ::telldir(dir);
  Entry* entry = real(dir);
  if (entry != nullptr && unreadable != nullptr && !unreadable->failed && unreadable->name == entry->d_name &&
      ++unreadable->sightings == unreadable->fail_on_sighting) {
    unreadable->failed = true;
    ::seekdir(dir, position);
    errno = EIO;
    return nullptr;
  }
  return entry;
}

}  // namespace

extern "C" dirent* readdir(DIR* dir) { return read_entry<dirent>(dir, "readdir"); }
extern "C" dirent64* readdir64(DIR* dir) { return read_entry<dirent64>(dir, "readdir64"); }

namespace {

std::chrono::system_clock::time_point local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A clock the test moves by hand.
struct TestClock {
  std::chrono::system_clock::time_point now;
  WallClock fn() {
    return [this] { return now; };
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Handle open_log(const fs::path& dir, TestClock& clock) {
  auto log = RuntimeLog::open(dir, clock.fn());
  EXPECT_TRUE(log) << (log ? "" : log.error());
  return log ? *log : nullptr;
}

// The text of a stored line, without its time stamp.
std::string text_of(const std::string& line) { return line.size() >= 21 ? line.substr(21) : line; }

}  // namespace

TEST(RuntimeLogNames, LogDate) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  EXPECT_EQ(log_date("/x/runtime-2026-12-15.log"), (Date{year(2026), month(12), day(15)}));
  EXPECT_EQ(file_name(Date{year(2026), month(1), day(5)}), "runtime-2026-01-05.log");
  for (const char* name : {"runtime-latest.log", "runtime-2026-12-15.txt", "runtime-2026-13-01.log",
                           "runtime-2026-02-30.log", "runtime-.log", "runtime-2026-12-15.log.1", "xruntime-2026-12-15.log",
                           "runtime-2026-12-15 .log", "runtime-\xff-12-15.log"})
    EXPECT_FALSE(log_date(name)) << name;
}

TEST(RuntimeLog, MidnightRollOverAndFileModes) {
  zv::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "logs";
  TestClock clock{local(2026, 12, 15, 23, 59, 59)};
  auto log = open_log(dir, clock);
  ASSERT_TRUE(log);
  EXPECT_TRUE(names_in(dir).empty());  // no file before the first line
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(log->log.append("before midnight"));
  clock.now = local(2026, 12, 16, 0, 0, 1);
  ASSERT_TRUE(log->log.append("after midnight"));
  EXPECT_EQ(read_all(dir / "runtime-2026-12-15.log"), "2026-12-15 23:59:59  before midnight\n");
  EXPECT_EQ(read_all(dir / "runtime-2026-12-16.log"), "2026-12-16 00:00:01  after midnight\n");
  EXPECT_EQ(fs::status(dir / "runtime-2026-12-16.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // maintain alone opens the new day's file without writing to it.
  clock.now = local(2026, 12, 17, 0, 0, 0);
  ASSERT_TRUE(log->log.maintain());
  EXPECT_TRUE(fs::exists(dir / "runtime-2026-12-17.log"));
  EXPECT_EQ(fs::file_size(dir / "runtime-2026-12-17.log"), 0u);
  EXPECT_EQ(log->log.drain(), (std::vector<std::string>{"2026-12-15 23:59:59  before midnight",
                                                        "2026-12-16 00:00:01  after midnight"}));
  EXPECT_TRUE(log->log.drain().empty());
}

TEST(RuntimeLog, SevenDayCleanUp) {
  zv::TempDir tmp;
  const fs::path dir = tmp.path();
  for (const char* name : {"runtime-2026-12-01.log", "runtime-2026-12-02.log", "runtime-2026-12-20.log",
                           "runtime-latest.log", "runtime-2026-12-15.txt", "notes.log"})
    write_file(dir / name, "old\n");
  fs::create_symlink(dir / "notes.log", dir / "runtime-2026-11-02.log");
  {
    zv::TempDir other;
    fs::create_directory(other.path() / "runtime-2026-11-01.log");
    ASSERT_TRUE(cleanup(other.path(), local_date(local(2026, 12, 8))));
    EXPECT_TRUE(fs::is_directory(other.path() / "runtime-2026-11-01.log"));  // only regular files go
  }

  TestClock clock{local(2026, 12, 8)};
  auto log = open_log(dir, clock);
  ASSERT_TRUE(log);
  // 7 days old goes; 6 days old, the future, other names and a link stay.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"notes.log", "runtime-2026-11-02.log", "runtime-2026-12-02.log",
                                                     "runtime-2026-12-15.txt", "runtime-2026-12-20.log",
                                                     "runtime-latest.log"}));
  clock.now = local(2026, 12, 9);
  ASSERT_TRUE(log->log.append("next day"));
  EXPECT_FALSE(fs::exists(dir / "runtime-2026-12-02.log"));
  EXPECT_TRUE(fs::exists(dir / "runtime-2026-12-09.log"));
}

TEST(RuntimeLog, ReloadNewestLinesFirst) {
  zv::TempDir tmp;
  const fs::path dir = tmp.path();
  std::string older, newer;
  for (int i = 0; i < 400; ++i) older += fmt::format("older {}\n", i);
  for (int i = 0; i < 300; ++i) newer += fmt::format("newer {}\n", i);
  write_file(dir / "runtime-2026-12-14.log", older);
  write_file(dir / "runtime-2026-12-15.log", newer + "\nbad \xff byte\nunterminated");
  write_file(dir / "runtime-latest.log", "not a log\n");

  TestClock clock{local(2026, 12, 15)};
  auto log = open_log(dir, clock);
  ASSERT_TRUE(log);
  auto lines = log->log.drain();
  ASSERT_EQ(lines.size(), 500u);
  // The newest file gives its 303 lines (an empty one and an unterminated one included), the older one
  // its last 197.
  EXPECT_EQ(lines.front(), "older 203");
  EXPECT_EQ(lines[196], "older 399");
  EXPECT_EQ(lines[197], "newer 0");
  EXPECT_EQ(lines[497], "");
  EXPECT_EQ(lines[498], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(lines[499], "unterminated");
}

// The reload lists the directory on its own after the clean-up; an entry it cannot read there is
// skipped and the listing goes on, so the files after it are still reloaded.
TEST(RuntimeLog, ReloadSkipsAnEntryThatCannotBeRead) {
  zv::TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  fs::create_directory(dir);
  for (int day = 12; day <= 14; ++day)
    write_file(dir / fmt::format("runtime-2026-12-{}.log", day), fmt::format("2026-12-{} 10:00:00  day {}\n", day, day));
  // The first sighting is the clean-up's, which must see every entry; the second is the reload's.
  UnreadableEntry entry{.name = "runtime-2026-12-13.log", .fail_on_sighting = 2};
  unreadable = &entry;
  TestClock clock{local(2026, 12, 15)};
  auto log = RuntimeLog::open(dir, clock.fn());
  unreadable = nullptr;
  ASSERT_TRUE(log) << log.error();
  EXPECT_TRUE(entry.failed);
  std::vector<std::string> texts;
  for (const auto& line : (*log)->log.drain()) texts.push_back(text_of(line));
  EXPECT_EQ(texts, (std::vector<std::string>{"day 12", "day 13", "day 14"}));
}

TEST(RuntimeLog, ReloadReadsOnlyTheTailOfALargeFile) {
  zv::TempDir tmp;
  const fs::path dir = tmp.path();
  // About 300 KiB of 1000-byte lines; the last 256 KiB begin inside line 45, which is skipped.
  std::string data;
  for (int i = 0; i < 308; ++i) {
    std::string line = fmt::format("{:04} ", i);
    line.resize(999, 'x');
    data += line + "\n";
  }
  write_file(dir / "runtime-2026-12-15.log", data);
  TestClock clock{local(2026, 12, 15)};
  auto log = open_log(dir, clock);
  ASSERT_TRUE(log);
  auto lines = log->log.drain();
  ASSERT_EQ(lines.size(), 262u);
  EXPECT_EQ(lines.front().substr(0, 5), "0046 ");
  EXPECT_EQ(lines.back().substr(0, 5), "0307 ");
}

TEST(RuntimeLog, CleansTextAndBoundsMemory) {
  zv::TempDir tmp;
  TestClock clock{local(2026, 12, 15, 8, 5, 9)};
  auto log = open_log(tmp.path(), clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->log.append("a\tb\x01 c\x7f d\xc2\x85 e\r\n"));
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "é";
  ASSERT_TRUE(log->log.append(long_text));
  auto lines = log->log.drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026-12-15 08:05:09  ab c d e");
  std::string cut;
  for (int i = 0; i < 1024; ++i) cut += "é";
  EXPECT_EQ(text_of(lines[1]), cut);

  for (int i = 0; i < 501; ++i) ASSERT_TRUE(log->log.append(fmt::format("line {}", i)));
  lines = log->log.drain();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(text_of(lines.front()), "line 1");
  EXPECT_EQ(text_of(lines.back()), "line 500");
  const std::string file = read_all(tmp.path() / "runtime-2026-12-15.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 503);
  EXPECT_NE(file.find("  line 0\n"), std::string::npos);
}

TEST(RuntimeLog, FailedWriteKeepsNothing) {
  zv::TempDir tmp;
  TestClock clock{local(2026, 12, 15)};
  auto log = open_log(tmp.path() / "logs", clock);
  ASSERT_TRUE(log);
  // Today's file name is taken by a directory: the file cannot be opened, and the line is not kept.
  fs::create_directory(tmp.path() / "logs" / "runtime-2026-12-15.log");
  auto st = log->log.append("lost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(log->log.drain().empty());
}

// An expired file that cannot be deleted is the owner's to hear of: opening the log fails with that
// error, and so does the day change of an open log, which then writes nothing. A bind mount makes the
// deletion fail (EBUSY) even for root, so this runs as root in a mount namespace of its own.
TEST(RuntimeLog, UndeletableExpiredFileIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  zv::TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  fs::create_directory(dir);
  write_file(dir / "runtime-2026-12-01.log", "stuck\n");
  write_file(dir / "runtime-2026-11-30.log", "expired\n");
  write_file(tmp.path() / "other", "stuck\n");
  const std::string busy = "Device or resource busy (os error 16)";

  auto scenario = [&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fmt::print(stderr, "no mount namespace: {}\n", std::strerror(errno));
      return 77;
    }
    const fs::path stuck = dir / "runtime-2026-12-01.log";
    if (::mount((tmp.path() / "other").c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    if (auto st = cleanup(dir, local_date(local(2026, 12, 8))); st || st.error() != "Device or resource busy (os error 16)") {
      fmt::print(stderr, "cleanup: {}\n", st ? "ok" : st.error());
      return 1;
    }
    TestClock clock{local(2026, 12, 8)};
    if (auto log = RuntimeLog::open(dir, clock.fn()); log || log.error() != busy) {
      fmt::print(stderr, "open on the 8th: {}\n", log ? "ok" : log.error());
      return 3;
    }
    // On the 7th the file is not yet expired; the day change to the 8th meets it.
    clock.now = local(2026, 12, 7);
    auto log = RuntimeLog::open(dir, clock.fn());
    if (!log) {
      fmt::print(stderr, "open on the 7th: {}\n", log.error());
      return 4;
    }
    if (auto st = (*log)->log.append("on the 7th"); !st) return 5;
    clock.now = local(2026, 12, 8);
    if (auto st = (*log)->log.append("on the 8th"); st || st.error() != busy) {
      fmt::print(stderr, "append on the 8th: {}\n", st ? "ok" : st.error());
      return 6;
    }
    if (auto st = (*log)->log.maintain(); st || st.error() != busy) return 7;
    if (fs::exists(dir / "runtime-2026-12-08.log")) return 8;
    const auto lines = (*log)->log.drain();
    if (lines.size() != 2 || lines[0] != "stuck" || text_of(lines[1]) != "on the 7th") return 9;
    return 0;
  };
  // Run in a child so the namespace and the mount end with it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(scenario());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CoreLogLimiter, BurstIsCutAndReported) {
  const auto t0 = Clock::time_point{} + 100s;
  CoreLogLimiter limiter(t0);
  int kept = 0;
  for (int i = 0; i < 250; ++i) {
    auto v = limiter.accept(t0 + std::chrono::milliseconds(i), "ordinary line");
    kept += v.keep;
    EXPECT_FALSE(v.report);
  }
  EXPECT_EQ(kept, 200);
  auto next = limiter.accept(t0 + 1s, "after the burst");
  EXPECT_TRUE(next.keep);
  EXPECT_EQ(next.report, "[log-rate-limit] omitted 50 core log lines during a burst");
  EXPECT_FALSE(limiter.finish());
}

TEST(CoreLogLimiter, MarkedLinesHaveTheirOwnBudget) {
  const auto t0 = Clock::time_point{} + 100s;
  CoreLogLimiter limiter(t0);
  int marked = 0, ordinary = 0;
  for (int i = 0; i < 60; ++i) marked += limiter.accept(t0, "core ERROR x").keep;
  for (int i = 0; i < 10; ++i) ordinary += limiter.accept(t0, "core info").keep;
  EXPECT_EQ(marked, 50);
  EXPECT_EQ(ordinary, 10);
  // A window of 999 ms is still the same window.
  EXPECT_FALSE(limiter.accept(t0 + 999ms, "PANIC").keep);
  EXPECT_EQ(limiter.finish(), "[log-rate-limit] omitted 11 core log lines during a burst");
  EXPECT_FALSE(limiter.finish());

  struct Case {
    const char* line;
    bool marked;
  };
  for (auto c : {Case{"Warning: x", false}, Case{"xWARNx", true}, Case{"TERRORS", true}, Case{"FATAL", true},
                 Case{"panic", false}, Case{"PANIC!", true}}) {
    CoreLogLimiter l(t0);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(l.accept(t0, c.line).keep);
    // The 51st line of a kind passes only when it counts against the larger ordinary budget.
    EXPECT_EQ(!l.accept(t0, c.line).keep, c.marked) << c.line;
  }
}

// Runs a real child that prints `output` and captures its standard output; the texts of the lines
// the log then holds.
std::vector<std::string> captured(const std::string& output) {
  zv::TempDir tmp;
  TestClock clock{local(2026, 12, 15)};
  auto log = open_log(tmp.path(), clock);
  if (!log) return {};
  zv::SpawnOptions options;
  options.capture_stdout = true;
  auto child = zv::spawn({"printf", "%s", output}, options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  auto handle = capture(child->release_stdout(), log);
  EXPECT_TRUE(handle) << (handle ? "" : handle.error());
  if (!handle) return {};
  EXPECT_TRUE(child->wait().success());
  EXPECT_TRUE(handle->wait_for(30s));
  std::lock_guard lock(log->mutex);
  std::vector<std::string> texts;
  for (const auto& l : log->log.drain()) texts.push_back(text_of(l));
  return texts;
}

TEST(Capture, LinesFromAChildStream) {
  const std::string output = "first\tline\r\n" + std::string(5000, 'x') + "\nbad \xff\n" + "no break at the end";
  // The 5000-byte line arrives as a 4096-byte piece and the 904-byte rest, each cut to 1024.
  EXPECT_EQ(captured(output), (std::vector<std::string>{"firstline", std::string(1024, 'x'), std::string(904, 'x'),
                                                        "bad \xEF\xBF\xBD", "no break at the end"}));
}

TEST(Capture, BurstLosesNoCount) {
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += fmt::format("core line {}\n", i);
  const auto lines = captured(burst);
  ASSERT_FALSE(lines.empty());
  // However the lines fall into windows, every line is either kept or counted in a report, and the
  // stream's end still writes the last report.
  const std::regex report(R"(\[log-rate-limit\] omitted (\d+) core log lines during a burst)");
  int kept = 0, omitted = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, report)) omitted += std::stoi(m[1]);
    else ++kept;
  }
  EXPECT_EQ(kept + omitted, 300);
  EXPECT_GE(omitted, 1);
  EXPECT_TRUE(std::regex_match(lines.back(), report)) << lines.back();
}
