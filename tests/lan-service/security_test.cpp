// File names from peers: trimmed, confined to the save directory, reserved device names
// and control characters refused.
#include <gtest/gtest.h>

#include "lan-service/src/security.hpp"

namespace {

using namespace lan_service;

TEST(LanSecurity, SanitizeFileName) {
  const std::string longest(security::kMaxNameBytes, 'n');
  struct Case {
    std::string in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {" report.pdf ", "report.pdf"},
      {"\xc2\xa0photo.jpg\xe3\x80\x80", "photo.jpg"},  // U+00A0 and U+3000 are white space
      {"COM0", "COM0"},
      {"console", "console"},
      {".bashrc", ".bashrc"},
      {"CON_.txt", "CON_.txt"},
      {"a:b*c?.txt", "a:b*c?.txt"},
      {"名字.txt", "名字.txt"},
      {"CON.txt", nullptr},
      {"nul", nullptr},
      {"LPT9.tar.gz", nullptr},
      {"Aux", nullptr},
      {"com1", nullptr},
      {"   ", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"a/b", nullptr},
      {"a\\b", nullptr},
      {"a\tb", nullptr},
      {"a\xc2\x85" "b", nullptr},  // U+0085 inside (not at an end)
      {std::string("a\0b", 3), nullptr},
      {"a\x7f", nullptr},
      {"", nullptr},
      // The longest name that still takes a " (n)" to replace nothing, and one byte more (white space at
      // the ends does not count).
      {" " + longest + " ", longest.c_str()},
      {std::string(security::kMaxNameBytes + 1, 'n'), nullptr},
      {std::string(5000, 'n'), nullptr},
  };
  for (const auto& c : cases) {
    auto r = security::sanitize_file_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r.value(), c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidPath);
      EXPECT_EQ(r.error().value, c.in);  // carries the name as received, untrimmed
    }
  }
}

TEST(LanSecurity, ResolveWithin) {
  auto ok = security::resolve_within("/srv/in", " a.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), std::filesystem::path("/srv/in/a.txt"));
  EXPECT_TRUE(security::resolve_within("/srv/./in", "a.txt").ok());
  auto parent = security::resolve_within("/srv/../in", "a.txt");
  ASSERT_FALSE(parent.ok());
  EXPECT_EQ(parent.error().value, "a.txt");
}

}  // namespace
