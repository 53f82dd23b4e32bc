// Page messages are outside input: every malformed form must come back as an error text, never a crash
// or a call with half-decoded arguments.
#include <gtest/gtest.h>

#include "src/shell/ipc.hpp"

namespace {

// Feeds message texts to parse_request and checks either the decoded command and arguments or the
// start of the error text, then checks the two builders that wrap a result or an error for the
// page. The tests share no state and need neither a window nor a page.
TEST(IpcParse, AcceptsCommandWithAndWithoutArguments) {
  auto with = shell::ipc::parse_request(R"({"cmd":"connect","args":{"mode":"system"}})");
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(with->cmd, "connect");
  EXPECT_EQ(with->args, zv::json({{"mode", "system"}}));
  // Absent arguments and an explicit null both decode to an empty object, so a command's code can
  // look up members without a null check first.
  for (const char* text : {R"({"cmd":"connection_state"})", R"({"cmd":"connection_state","args":null})"}) {
    auto none = shell::ipc::parse_request(text);
    ASSERT_TRUE(none.ok()) << text;
    EXPECT_TRUE(none->args.is_object() && none->args.empty()) << text;
  }
}

TEST(IpcParse, RefusesMalformedMessages) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The last text is joined from pieces because a raw string literal cannot hold the \xff escapes;
  // those bytes are never valid in UTF-8, so the parser itself refuses them.
  const Case cases[] = {
      {"not json", "invalid IPC message: [json.exception.parse_error"},
      {"", "invalid IPC message: [json.exception.parse_error"},
      {R"({"cmd":"connect")", "invalid IPC message: [json.exception.parse_error"},
      {"[1,2]", "invalid IPC message: expected an object"},
      {R"("connect")", "invalid IPC message: expected an object"},
      {R"({"args":{}})", "invalid IPC message: missing command name"},
      {R"({"cmd":""})", "invalid IPC message: missing command name"},
      {R"({"cmd":42})", "invalid IPC message: missing command name"},
      {R"({"cmd":"connect","args":[1]})", "invalid IPC message: arguments of connect must be an object"},
      {R"({"cmd":"connect","args":"mode"})", "invalid IPC message: arguments of connect must be an object"},
      {std::string(R"({"cmd":"x","args":{"a":")") + "\xff\xfe" + "\"}}", "invalid IPC message: [json.exception.parse_error"},
  };
  for (auto& c : cases) {
    auto r = shell::ipc::parse_request(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind from position 0 is a prefix test: the JSON library's own wording after the prefix is
    // left open.
    EXPECT_EQ(r.error().rfind(c.error_part, 0), 0u) << c.text << " -> " << r.error();
  }
}

TEST(IpcParse, RefusesOversizedBodyBeforeParsing) {
  std::string huge = R"({"cmd":"save_profile","args":{"config":")";
  // The filler alone is as long as the limit, so the JSON around it takes the body over. The text
  // is well-formed, which leaves size as the only ground for refusal.
  huge.append(shell::ipc::kMaxMessageBytes, 'a');
  huge += "\"}}";
  auto r = shell::ipc::parse_request(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid IPC message: larger than 67108864 bytes");
}

TEST(IpcReply, EnvelopesCarryResultAndErrorTextUnchanged) {
  // reply_ok takes text that is already JSON and embeds it as it is, whereas reply_err takes plain
  // text and has to escape it.
  EXPECT_EQ(shell::ipc::reply_ok(R"({"a":1})"), R"({"ok":{"a":1}})");
  EXPECT_EQ(shell::ipc::reply_ok("null"), R"({"ok":null})");
  // A message JSON error stays a string, byte for byte, once the page parses the envelope.
  std::string err = R"({"key":"native.x","values":{"error":"a \"b\""}})";
  auto env = zv::json::parse(shell::ipc::reply_err(err));
  EXPECT_EQ(env.at("err").get<std::string>(), err);
  // Invalid UTF-8 from a lower layer does not break the reply.
  auto bad = zv::json::parse(shell::ipc::reply_err("bad \xff byte"));
  EXPECT_TRUE(bad.at("err").is_string());
}

}  // namespace
