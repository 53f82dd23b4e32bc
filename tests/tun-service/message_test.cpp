/*
 * Checks how a message key and its named values become one string, and how paths, errors and raw
 * text become values for it. msg returns the bare key when there are no values or when they cannot
 * be written, and otherwise compact JSON with sorted names. text supplies JSON strings that are
 * valid UTF-8, so its results do not trigger that fallback.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "tun-service/src/message.hpp"

using message::msg;
using message::text;
using zv::json;

TEST(MessageMsg, CompactForm) {
  struct Case {
    const char* name;
    std::string key;
    message::Values values;
    std::string expected;
  };
  // Values are given as pairs, so a name can occur twice; the later one wins, and a=1 followed by
  // a=2 leaves only 2.
  const std::vector<Case> cases = {
      {"bare key", "native.tunConfigInvalid", {}, "native.tunConfigInvalid"},
      {"empty key", "", {}, ""},
      {"one text", "native.tunDeviceOptionInvalid", {{"option", text("mtu")}},
       R"({"key":"native.tunDeviceOptionInvalid","values":{"option":"mtu"}})"},
      {"sorted names", "k", {{"z", 1}, {"a", "x"}}, R"({"key":"k","values":{"a":"x","z":1}})"},
      {"last repeat wins", "k", {{"a", 1}, {"a", 2}}, R"({"key":"k","values":{"a":2}})"},
      {"number stays a number", "k", {{"count", 3}}, R"({"key":"k","values":{"count":3}})"},
      {"escapes", "k", {{"e", text("q\"b\\n\n")}}, R"({"key":"k","values":{"e":"q\"b\\n\n"}})"},
      {"control characters", "k", {{"e", text("\b\t\f\r\x01\x1f")}},
       R"({"key":"k","values":{"e":"\b\t\f\r\u0001\u001f"}})"},
      {"non-ASCII unescaped", "k", {{"e", text("节点失败")}}, R"({"key":"k","values":{"e":"节点失败"}})"},
      {"nested values", "k", {{"v", json{{"b", json::array({1, true, nullptr})}, {"a", 1.5}}}},
       R"({"key":"k","values":{"v":{"a":1.5,"b":[1,true,null]}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(c.key, c.values), c.expected) << c.name;
}

TEST(MessageMsg, UnwritableValueGivesBareKey) {
  // A raw json string holding bytes that are not UTF-8 cannot be written; no partial text comes back.
  EXPECT_EQ(msg("native.openFailed", {{"error", json(std::string("\xff\xfe"))}}), "native.openFailed");
}

TEST(MessageText, DisplayForms) {
  EXPECT_EQ(text(std::filesystem::path("/opt/vesmark-tun/x.json")), json("/opt/vesmark-tun/x.json"));
  // Error codes gain their number after the description, here 2 for ENOENT; the plain exception
  // below has no code and yields only its what() text.
  EXPECT_EQ(text(std::make_error_code(std::errc::no_such_file_or_directory)),
            json("No such file or directory (os error 2)"));
  EXPECT_EQ(text(std::system_error(EACCES, std::system_category())), json("Permission denied (os error 13)"));
  EXPECT_EQ(text(std::runtime_error("boom")), json("boom"));
  // Text that is not UTF-8 is repaired so the message can always be written.
  EXPECT_EQ(text(std::string_view("a\xff" "b")), json("a\xEF\xBF\xBD" "b"));
  // The stray byte becomes U+FFFD (EF BF BD), so the full message is written, unlike the raw json
  // value in the test above.
  EXPECT_EQ(msg("k", {{"e", text(std::string_view("a\xff"))}}), "{\"key\":\"k\",\"values\":{\"e\":\"a\xEF\xBF\xBD\"}}");
}
