// Finding the programs shipped next to the client.
#include <gtest/gtest.h>

#include "lifecycle_support.hpp"
#include "src/lifecycle/sidecar.hpp"

namespace {

using namespace lifecycle_test;

TEST(Sidecar, PlainNameFirstThenTargetSuffixedAndNeverADirectory) {
  zv::TempDir dir;
  const auto plain = dir.path() / "vesmark-core";
  const auto suffixed = dir.path() / "vesmark-core-x86_64-unknown-linux-gnu";
  const std::string missing = R"({"key":"native.sidecarMissing","values":{"name":"vesmark-core"}})";

  EXPECT_EQ(sidecar::resolve_in(dir.path(), "vesmark-core").error(), missing);
  fs::create_directory(plain);  // a directory of that name is not a program
  EXPECT_EQ(sidecar::resolve_in(dir.path(), "vesmark-core").error(), missing);
  script(suffixed, "exit 0");
  EXPECT_EQ(sidecar::resolve_in(dir.path(), "vesmark-core").value(), suffixed);
  fs::remove(plain);
  script(plain, "exit 0");
  EXPECT_EQ(sidecar::resolve_in(dir.path(), "vesmark-core").value(), plain);
}

TEST(Sidecar, LooksBesideTheRunningProgram) {
  // The test program's own directory holds no sidecar of this name.
  auto found = resolve_sidecar("corvelay-sub-not-shipped");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), R"({"key":"native.sidecarMissing","values":{"name":"corvelay-sub-not-shipped"}})");
  const auto self = fs::read_symlink("/proc/self/exe");
  auto me = resolve_sidecar(self.filename().string());
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(*me, self);
}

}  // namespace
