/*
 * Checks the JSON text of requests, credentials and responses, and the making of request ids.
 * Records are written with members in a fixed order and read back by from_text, which reports a
 * refusal as an error result. The readers refuse repeated members and trailing data, but they
 * differ on unknown members: a response ignores them, while credentials and the outer request do
 * not. A start request's config is the exception inside a record, since it is kept as a free-form
 * document.
 */
#include <gtest/gtest.h>

#include <set>

#include "tun-service/src/protocol.hpp"

using namespace protocol;
using zv::json;

namespace {

// Pastes the action in as raw text, so repeated or badly typed members reach the reader unchanged;
// building it as a json value would already have merged duplicates. The id and time are valid, so
// a refusal comes from the action.
std::string request_with_action(const std::string& action) {
  return R"({"id":"00112233445566778899aabbccddeeff","time":1700000000,"action":)" + action + "}";
}

}  // namespace

// The action object carries its own "action" member as the tag, written before the fields of that
// action.
TEST(RequestRecord, WritesDeclaredOrder) {
  Request heartbeat{"0123456789abcdef0123456789abcdef", 1700000000, Action{Action::Heartbeat{"s1"}}};
  EXPECT_EQ(heartbeat.to_json().dump(),
            R"({"id":"0123456789abcdef0123456789abcdef","time":1700000000,)"
            R"("action":{"action":"heartbeat","session":"s1"}})");
  Request start{"i", 5, Action{Action::Start{json{{"z", 1}, {"a", {{"d", 1}, {"c", 2}}}}, "s", true}}};
  // The configuration is a generic document: sorted members, written compactly inside the record.
  EXPECT_EQ(start.to_json().dump(),
            R"({"id":"i","time":5,"action":{"action":"start","config":{"a":{"c":2,"d":1},"z":1},)"
            R"("session":"s","kill_switch":true}})");
}

TEST(RequestRecord, EveryActionRoundTrips) {
  // This list is kept by hand, so a new action needs an entry here to be covered.
  const std::vector<Action> actions = {
      {Action::Status{}},          {Action::ProtectSwitch{}},        {Action::FinishSwitch{"s", true}},
      {Action::Start{json{{"log", {{"level", "info"}}}}, "s", false}}, {Action::Heartbeat{"s"}},
      {Action::Stop{"s"}},         {Action::Arm{"s"}},               {Action::Release{}},
  };
  for (const auto& action : actions) {
    Request r{"00112233445566778899aabbccddeeff", 42, action};
    auto back = Request::from_text(r.to_json().dump());
    ASSERT_TRUE(back) << r.to_json().dump() << ": " << back.error();
    EXPECT_EQ(*back, r);
  }
}

TEST(RequestRecord, ActionReaderTable) {
  struct Case {
    const char* action;
    bool ok;
    std::string error_part;  // a word the reader's description carries
  };
  // Status and release take no fields and ignore extra members, even a session of the wrong type,
  // while heartbeat refuses an unknown one. A null config is accepted because any JSON value will
  // do, but leaving config out is an error.
  const std::vector<Case> cases = {
      {R"({"action":"status","extra":1})", true, ""},
      {R"({"action":"release","session":5})", true, ""},
      {R"({"session":"s","action":"stop"})", true, ""},  // members in any order
      {R"({"action":"stop"})", false, "missing field `session`"},
      {R"({"action":"heartbeat","session":"s","extra":1})", false, "unknown field `extra`"},
      {R"({"action":"heartbeat","session":7})", false, "expected a string"},
      {R"({"action":"finish_switch","session":"s"})", false, "missing field `arm`"},
      {R"({"action":"finish_switch","session":"s","arm":"yes"})", false, "expected a boolean"},
      {R"({"action":"start","session":"s","kill_switch":true})", false, "missing field `config`"},
      {R"({"action":"start","config":null,"session":"s","kill_switch":false})", true, ""},
      {R"({"action":"launch"})", false, "unknown variant"},
      {R"({"action":5})", false, "variant identifier"},
      {R"({"session":"s"})", false, "missing field `action`"},
      {R"("status")", false, "internally tagged enum Action"},
      {R"({"action":"stop","session":"a","session":"b"})", false, "duplicate"},
      {R"({"action":"stop","action":"arm","session":"a"})", false, "duplicate"},
  };
  for (const auto& c : cases) {
    auto r = Request::from_text(request_with_action(c.action));
    EXPECT_EQ(r.ok(), c.ok) << c.action << (r ? "" : ": " + r.error());
    // The error text is read only when a refusal was both expected and received; a wrongly
    // accepted row has no error to look at and is already reported by the line above.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.action << ": " << r.error();
    }
  }
}

TEST(RequestRecord, StrictMembers) {
  // The first three rows each drop one required member. Time must be an unsigned 64-bit integer:
  // 1.0 is refused although its value is whole, and 18446744073709551616 is 2^64, one past the
  // largest value.
  const std::vector<std::string> refused = {
      R"({"id":"a","time":1})",
      R"({"id":"a","action":{"action":"status"}})",
      R"({"time":1,"action":{"action":"status"}})",
      R"({"id":"a","time":1,"action":{"action":"status"},"x":0})",
      R"({"id":"a","time":-1,"action":{"action":"status"}})",
      R"({"id":"a","time":1.0,"action":{"action":"status"}})",
      R"({"id":"a","time":"1","action":{"action":"status"}})",
      R"({"id":"a","time":18446744073709551616,"action":{"action":"status"}})",
      R"({"id":1,"time":1,"action":{"action":"status"}})",
      R"({"id":"a","id":"b","time":1,"action":{"action":"status"}})",
      R"({"id":"a","time":1,"action":{"action":"status"}} x)",
      R"([])",
      "",
  };
  for (const auto& text : refused) EXPECT_FALSE(Request::from_text(text)) << text;
  // A configuration inside a start request is a document, not a record: repeated names keep the last.
  auto r = Request::from_text(
      request_with_action(R"({"action":"start","config":{"a":1,"a":2},"session":"s","kill_switch":false})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<Action::Start>(r->action.value).config, json({{"a", 2}}));
  // The largest 64-bit time, 2^64 - 1, is still read, and so are spaces around the record, unlike
  // the trailing x refused above.
  EXPECT_TRUE(Request::from_text(R"( {"id":"a","time":18446744073709551615,"action":{"action":"status"}} )"));
}

TEST(CredentialsRecord, StrictReader) {
  std::string bytes31, bytes32;
  for (int i = 0; i < 32; ++i) {
    // bytes31 stops one short so that a refused row can append its own last element. With ",256"
    // the count is right and only the value is out of range.
    if (i < 31) bytes31 += (i ? "," : "") + std::to_string(i * 8);
    bytes32 += (i ? "," : "") + std::to_string(i * 8);
  }
  const std::string good = R"({"key":[)" + bytes32 + "]}";
  auto c = Credentials::from_text(good);
  ASSERT_TRUE(c) << c.error();
  // The elements are i * 8, so the last is 31 * 8 = 248, which still fits in a byte.
  EXPECT_EQ(c->key[31], 248);
  // The writer must give back exactly the text that was read, in compact form with plain decimal
  // numbers.
  EXPECT_EQ(c->to_text(), good);

  // The key must be an array of exactly 32 integers from 0 to 255. The rows break the count, the
  // range or the element type, then the members around the array, and finally the document itself.
  const std::vector<std::string> refused = {
      R"({"key":[)" + bytes31 + "]}",
      R"({"key":[)" + bytes32 + ",0]}",
      R"({"key":[)" + bytes31 + ",256]}",
      R"({"key":[)" + bytes31 + ",-1]}",
      R"({"key":[)" + bytes31 + ",1.0]}",
      R"({"key":[)" + bytes31 + ",\"1\"]}",
      R"({"key":[)" + bytes32 + R"(],"extra":1})",
      R"({"key":[)" + bytes32 + R"(],"key":[)" + bytes32 + "]}",
      R"({"key":[)" + bytes32 + "]}x",
      R"({"key":"AAAA"})",
      R"({})",
      R"(not json)",
  };
  for (const auto& text : refused) {
    auto r = Credentials::from_text(text);
    EXPECT_FALSE(r) << text;
  }
  // The same form works as a value inside another document.
  json doc = {{"credentials", json::parse(good)}};
  auto inner = Credentials::from_json(doc["credentials"]);
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(*inner, *c);
}

// Unset optional members are treated in two ways: session, error and protection_error are written
// as null, while the two digests are left out altogether.
TEST(ResponseRecord, WritesDeclaredOrderAndOmitsUnknownDigests) {
  Response r;
  r.id = "abc";
  r.logs = {"l1"};
  EXPECT_EQ(r.to_json().dump(),
            R"({"id":"abc","protocol":4,"running":false,"ready":false,"session":null,"error":null,)"
            R"("logs":["l1"],"blocking":false,"protection_requested":false,"protection_error":null})");
  r.core_sha256 = std::string(64, 'a');
  r.helper_sha256 = std::string(64, 'b');
  r.session = "s";
  const std::string text = r.to_json().dump();
  // Once set, the digests take their place directly after logs instead of going at the end of the
  // record.
  EXPECT_NE(text.find(R"("logs":["l1"],"core_sha256":")"), std::string::npos) << text;
  auto back = Response::from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(ResponseRecord, ReaderDefaultsAndRefusals) {
  // Only id, protocol and running are required. Everything else falls back to false, empty or
  // unset, and newer_member is ignored, so a response with additional members can still be read.
  auto minimal = Response::from_text(R"({"running":true,"protocol":4,"id":"x","newer_member":{"a":1}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->running);
  EXPECT_FALSE(minimal->ready);
  EXPECT_FALSE(minimal->blocking);
  EXPECT_FALSE(minimal->protection_requested);
  EXPECT_TRUE(minimal->logs.empty());
  EXPECT_FALSE(minimal->session);
  EXPECT_FALSE(minimal->error);
  EXPECT_FALSE(minimal->core_sha256);
  EXPECT_FALSE(minimal->helper_sha256);
  EXPECT_FALSE(minimal->protection_error);

  // For an optional member null means the same as leaving it out. That does not extend to ready
  // and logs, whose null values are refused below.
  auto nulls = Response::from_text(
      R"({"id":"x","protocol":4,"running":false,"session":null,"error":null,"core_sha256":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->core_sha256);

  // Protocol must fit in 32 unsigned bits: 4294967296 is 2^32, the first value that does not, and
  // -4 is refused as well.
  const std::vector<std::string> refused = {
      R"({"id":"x","protocol":4})",
      R"({"id":"x","running":true})",
      R"({"protocol":4,"running":true})",
      R"({"id":"x","protocol":4,"running":true,"ready":null})",
      R"({"id":"x","protocol":4,"running":"yes"})",
      R"({"id":"x","protocol":-4,"running":true})",
      R"({"id":"x","protocol":4294967296,"running":true})",
      R"({"id":"x","protocol":4,"running":true,"logs":null})",
      R"({"id":"x","protocol":4,"running":true,"logs":[1]})",
      R"({"id":"x","protocol":4,"running":true,"error":5})",
      R"({"id":"x","protocol":4,"running":true,"running":false})",
      R"({"id":"x","protocol":4,"running":true} {})",
  };
  for (const auto& text : refused) EXPECT_FALSE(Response::from_text(text)) << text;
}

TEST(RandomId, FreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = random_id();
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(id->size(), 32u);
    // Checked separately from valid_id so that the lowercase form is pinned down here, whatever
    // valid_id accepts.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    EXPECT_TRUE(valid_id(*id));
    seen.insert(*id);
  }
  // An id has 32 hex digits, or 128 bits, so a repeat among 64 of them points to a broken
  // generator and not to chance.
  EXPECT_EQ(seen.size(), 64u);
  auto request = new_request(Action{Action::Status{}});
  ASSERT_TRUE(request) << request.error();
  EXPECT_TRUE(valid_id(request->id));
  // Read after the request was made, so the request's time cannot be later unless the clock is set
  // back. The 5 seconds below leave room for a slow run.
  const auto wall = now();
  EXPECT_LE(request->time, wall);
  EXPECT_GE(request->time + 5, wall);
}
