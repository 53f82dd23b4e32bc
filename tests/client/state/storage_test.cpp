/*
 * Checks that storage::write_private replaces a file as a whole: the target holds the new bytes or
 * keeps the old ones, and no temporary file remains once a call has returned. The failures come
 * from real system conditions, such as a file-size limit, a directory without write permission or
 * a SIGKILL. Where a condition would affect the test process itself, the call runs in a forked
 * child through in_child, which sends the outcome back as text, and the parent then inspects the
 * files on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "src/state/storage.hpp"
#include "test_support.hpp"

using test_support::mode_of;
using test_support::slurp;
using test_support::spit;
using test_support::temp_files;

TEST(WritePrivate, CreatesParentsAndWritesOwnerOnly) {
  zv::TempDir dir("wp");
  auto target = dir.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(storage::write_private(target, "{\"x\":1}").ok());
  EXPECT_EQ(slurp(target), "{\"x\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temp_files(target.parent_path()).empty());

  // Replacing: an existing 0644 file ends up 0600 with exactly the new bytes, also when empty.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(storage::write_private(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(WritePrivate, PathWithoutParentIsRefused) {
  // Neither path names a file, so the refusal is a fixed error key and not a system error text.
  for (const char* path : {"", "/"}) {
    auto written = storage::write_private(path, "x");
    ASSERT_FALSE(written.ok()) << path;
    EXPECT_EQ(written.error(), "native.cachePathInvalid");
  }
}

TEST(WritePrivate, FailedRenameLeavesNoTemporaryFile) {
  zv::TempDir dir("wp");
  // A regular file cannot be renamed over a directory, so the write gets as far as its last step
  // and fails there.
  auto target = dir.path() / "occupied";
  std::filesystem::create_directory(target);
  spit(target / "inside", "keep");
  auto written = storage::write_private(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("failed to persist temporary file: ", 0), 0u) << written.error();
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_TRUE(temp_files(dir.path()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(slurp(target / "inside"), "keep");
}

TEST(WritePrivate, FailedWriteLeavesOldFileAndNoTemporaryFile) {
  // A file-size limit makes the write itself fail half-way; that must not touch the target.
  zv::TempDir dir("wp");
  auto target = dir.path() / "state.json";
  spit(target, "old content");
  auto result = test_support::in_child(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is process-wide, hence the child. Writing 100000 bytes stops at 4096 and then
        // fails with EFBIG; with SIGXFSZ not ignored, the signal would kill the child and in_child
        // would return nothing.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto written = storage::write_private(target, std::string(100000, 'n'));
        return written.ok() ? std::string("ok") : written.error();
      },
      false);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, zv::os_error_text(EFBIG));
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WritePrivate, ReadOnlyDirectoryGivesPermissionErrorAndCreatesNothing) {
  zv::TempDir dir("wp");
  auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  // Root is not held back by mode bits, so the child gives up root first. The 0755 on the outer
  // directory lets that user reach `locked`, so that EACCES comes from `locked` itself.
  auto result = test_support::in_child(
      [&] {
        auto written = storage::write_private(locked / "state.json", "x");
        return written.ok() ? std::string("ok") : written.error();
      },
      true);
  if (!result) GTEST_SKIP() << "cannot run a helper process as an unprivileged user";
  EXPECT_EQ(*result, zv::os_error_text(EACCES));
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

TEST(WritePrivate, ReadersSeeOldOrNewEvenWhenWriterIsKilled) {
  // A child rewrites the file with two large versions as fast as it can; we read it meanwhile and kill
  // the child at varying moments. Every read and the file after each kill must be one whole version.
  zv::TempDir dir("wp");
  auto target = dir.path() / "state.json";
  const std::string a(300000, 'a');
  const std::string b(200000, 'b');
  ASSERT_TRUE(storage::write_private(target, a).ok());

  // The versions differ in both letter and length, so a cut-off or mixed read equals neither.
  auto whole = [&](const std::string& text) { return text == a || text == b; };
  int torn = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) (void)storage::write_private(target, (i % 2) ? b : a);
    }
    // The delay varies from 5 to 44 ms: round 0 waits 5, round 5 waits 5 + 35 = 40, and round 6
    // wraps to 5 + 42 % 40 = 7.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + (round * 7) % 40);
    while (std::chrono::steady_clock::now() < until) {
      if (!whole(slurp(target))) ++torn;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!whole(slurp(target))) ++torn;
    EXPECT_EQ(mode_of(target), 0600u);
    // A writer killed between creating and renaming may leave its temporary file; nothing reads it.
    for (const auto& name : temp_files(dir.path())) std::filesystem::remove(dir.path() / name);
  }
  EXPECT_EQ(torn, 0);
}
