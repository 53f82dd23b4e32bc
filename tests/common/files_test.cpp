/*
 * Checks that a size-limited read gives either the content or an error text, using a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"

using namespace zv;

TEST(ReadFileLimited, BoundsBeforeReading) {
  TempDir dir;
  auto p = dir.path() / "f";
  std::ofstream(p) << std::string(100, 'x');
  auto ok = read_file_limited(p, 100);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 100u);
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99, with the caller's text as the
  // error.
  auto big = read_file_limited(p, 99, "too.large");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "too.large");
  auto missing = read_file_limited(dir.path() / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(read_file_limited(dir.path(), 10));  // a directory is not a file
}
