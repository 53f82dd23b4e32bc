// The LAN records: what the writer emits byte for byte, and what the strict reader accepts
// and refuses (with the kind that decides 400 versus 422, and the published error texts).
#include <gtest/gtest.h>

#include <string>

#include "lan-service/src/lib.hpp"
#include "lan-service/src/messages.hpp"

namespace {

using namespace lan_service;
using protocol::DeviceInfo;
using protocol::DeviceType;
using protocol::TransportProtocol;

constexpr const char* kFp = "ab12";

TEST(LanMessages, LocalDeviceInfoIsWrittenWithSevenKeysInOrder) {
  // The record has eight fields. The third, the device model, is empty and its key is left out
  // rather than written as null, which leaves seven.
  DeviceInfo d{"Desk", "2.0", std::nullopt, DeviceType::Desktop, kFp, 53317, TransportProtocol::Https, false};
  EXPECT_EQ(write_json(d),
            R"({"alias":"Desk","version":"2.0","deviceType":"desktop","fingerprint":"ab12","port":53317,)"
            R"("protocol":"https","download":false})");
}

TEST(LanMessages, MinimalDeviceInfoRoundTripsWithThreeKeys) {
  auto r = read_device_info(R"({"alias":"a","version":"2.0","fingerprint":"f"})");
  ASSERT_TRUE(json_read::ok(r));
  // The result is a variant with the record first and a ReadError as the other outcome. std::get
  // throws on the wrong one, so success is asserted before it.
  const auto& d = std::get<0>(r);
  EXPECT_FALSE(d.device_type || d.port || d.protocol || d.download || d.device_model);
  EXPECT_EQ(write_json(d), R"({"alias":"a","version":"2.0","fingerprint":"f"})");
}

TEST(LanMessages, DeviceTypeSpellings) {
  // Two pairs of spellings share a value: "mobile" with "phone", and "headless" with "server". A
  // string that is not known, or has another case, becomes Unknown, whereas an unknown `protocol`
  // makes the whole record fail.
  struct Case {
    const char* in;
    DeviceType want;
  } cases[] = {{"desktop", DeviceType::Desktop}, {"laptop", DeviceType::Laptop}, {"phone", DeviceType::Phone},
               {"mobile", DeviceType::Phone},    {"tablet", DeviceType::Tablet}, {"server", DeviceType::Server},
               {"headless", DeviceType::Server}, {"tv", DeviceType::Tv},         {"unknown", DeviceType::Unknown},
               {"", DeviceType::Unknown},        {"Desktop", DeviceType::Unknown}, {"web", DeviceType::Unknown}};
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"alias":"a","version":"2","fingerprint":"f","deviceType":")") + c.in + "\"}";
    auto r = read_device_info(doc);
    ASSERT_TRUE(json_read::ok(r)) << c.in;
    EXPECT_EQ(std::get<0>(r).device_type, c.want) << c.in;
  }
  // The object form of an enumeration value.
  auto obj = read_device_info(R"({"alias":"a","version":"2","fingerprint":"f","deviceType":{"mobile":null}})");
  ASSERT_TRUE(json_read::ok(obj));
  EXPECT_EQ(std::get<0>(obj).device_type, DeviceType::Phone);
  // Written back as "phone", never "mobile".
  EXPECT_NE(write_json(std::get<0>(obj)).find(R"("deviceType":"phone")"), std::string::npos);
}

// Data mostly stands for valid JSON that does not fit the record, and Syntax for text that is not
// valid JSON. Two cases differ: a number as device type and an array with too many elements are
// reported as Syntax.
struct BadCase {
  const char* name;
  const char* doc;
  json_read::ErrorKind kind;
  const char* detail;  // the whole detail, or a prefix when it ends with '*'
};

TEST(LanMessages, ReaderRefusalsCarryKindPathAndText) {
  using K = json_read::ErrorKind;
  // The column is the last character read. 70000 ends at column 57, and a missing field is noticed
  // at the closing brace, column 33 of that document. An error in a value starts with the field's
  // name, while a missing or duplicate field at the top level has no such prefix.
  const BadCase cases[] = {
      {"protocol capitalised", R"({"alias":"a","version":"2","fingerprint":"f","protocol":"HTTPS"})", K::Data,
       "protocol: unknown variant `HTTPS`, expected `http` or `https` at line 1 column 63"},
      {"port too large", R"({"alias":"a","version":"2","fingerprint":"f","port":70000})", K::Data,
       "port: invalid value: integer `70000`, expected u16 at line 1 column 57"},
      {"port negative", R"({"alias":"a","version":"2","fingerprint":"f","port":-1})", K::Data,
       "port: invalid value: integer `-1`, expected u16*"},
      {"device type number", R"({"alias":"a","version":"2","fingerprint":"f","deviceType":5})", K::Syntax,
       "deviceType: expected value*"},
      {"missing alias", R"({"version":"2","fingerprint":"f"})", K::Data, "missing field `alias` at line 1 column 33"},
      {"duplicate", R"({"alias":"a","alias":"a","version":"2","fingerprint":"f"})", K::Data, "duplicate field `alias`*"},
      {"alias number", R"({"alias":5,"version":"2","fingerprint":"f"})", K::Data,
       "alias: invalid type: integer `5`, expected a string*"},
      {"trailing", R"({"alias":"a","version":"2","fingerprint":"f"} x)", K::Syntax, "trailing characters*"},
      {"truncated", R"({"alias":"a")", K::Syntax, "EOF while parsing an object*"},
      {"empty", "", K::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"not json", "hello", K::Syntax, "expected value at line 1 column 1"},
      {"array short", R"(["a","2"])", K::Data, "invalid length 2, expected struct DeviceInfo with 8 elements*"},
      {"array long", R"(["a","2",null,null,"f",null,null,null,1])", K::Syntax, "trailing characters*"},
      {"raw control char", "{\"alias\":\"a\x01\",\"version\":\"2\",\"fingerprint\":\"f\"}", K::Syntax,
       "alias: control character (\\u0000-\\u001F) found while parsing a string*"},
      {"bad utf8", "{\"alias\":\"\xff\",\"version\":\"2\",\"fingerprint\":\"f\"}", K::Syntax,
       "alias: invalid unicode code point*"},
  };
  for (const auto& c : cases) {
    auto r = read_device_info(c.doc);
    ASSERT_FALSE(json_read::ok(r)) << c.name;
    const auto& e = std::get<ReadError>(r);
    EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.detail();
    std::string want = c.detail;
    // The star is cut off and the same number of characters is compared. A detail shorter than the
    // prefix simply compares unequal, since substr stops at the end of the text.
    if (!want.empty() && want.back() == '*')
      EXPECT_EQ(e.detail().substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.name;
    else
      EXPECT_EQ(e.detail(), want) << c.name;
  }
}

TEST(LanMessages, NestedPathsAndNumbers) {
  auto missing_alias = read_prepare_upload_request(R"({"info":{"version":"2","fingerprint":"f"},"files":{}})");
  ASSERT_FALSE(json_read::ok(missing_alias));
  // For a nested record the path of the enclosing field goes in front. The 30 characters compared
  // end before the position.
  EXPECT_EQ(std::get<ReadError>(missing_alias).detail().substr(0, 30), "info: missing field `alias` at");

  auto float_size = read_prepare_upload_request(
      R"({"info":{"alias":"a","version":"2","fingerprint":"f"},"files":{"x":{"id":"x","fileName":"n","size":1.5,"fileType":"t"}}})");
  ASSERT_FALSE(json_read::ok(float_size));
  EXPECT_EQ(std::get<ReadError>(float_size).kind, json_read::ErrorKind::Data);
  // Keys of the files map are part of the path, so "x" stands between "files" and "size". A size
  // with a fraction is refused, not rounded.
  EXPECT_EQ(std::get<ReadError>(float_size).detail().substr(0, 58),
            "files.x.size: invalid type: floating point `1.5`, expected");

  auto no_type = read_prepare_upload_request(
      R"({"info":{"alias":"a","version":"2","fingerprint":"f"},"files":{"x":{"id":"x","fileName":"n","size":1}}})");
  ASSERT_FALSE(json_read::ok(no_type));
  // `message` is the bare text; the path and the position are added by detail().
  EXPECT_EQ(std::get<ReadError>(no_type).message, "missing field `fileType`");

  // Unknown keys are skipped at both levels, whatever they contain, and a null port counts as
  // absent. The first size is 2^64 - 1, the largest that fits in 64 unsigned bits. Metadata that
  // is an empty object is present without a value for `modified`, while null metadata is absent.
  auto ok = read_prepare_upload_request(
      R"({"zzz":[1,{"q":null}],"info":{"alias":"a","version":"2","fingerprint":"f","extra":{"k":[true]},"port":null},)"
      R"("files":{"x":{"id":"x","fileName":"n","size":18446744073709551615,"fileType":"t","metadata":{}},)"
      R"("y":{"id":"y","fileName":"m","size":0,"fileType":"t","metadata":null}}})");
  ASSERT_TRUE(json_read::ok(ok)) << std::get<ReadError>(ok).detail();
  const auto& req = std::get<0>(ok);
  EXPECT_FALSE(req.info.port);
  EXPECT_EQ(req.files.at("x").size, 18446744073709551615ull);
  ASSERT_TRUE(req.files.at("x").metadata);
  EXPECT_FALSE(req.files.at("x").metadata->modified);
  EXPECT_FALSE(req.files.at("y").metadata);

  // The reader accepts a request without files; `files` merely has to be there as an object.
  auto empty_files = read_prepare_upload_request(R"({"info":{"alias":"a","version":"2","fingerprint":"f"},"files":{}})");
  ASSERT_TRUE(json_read::ok(empty_files));
  EXPECT_TRUE(std::get<0>(empty_files).files.empty());
}

TEST(LanMessages, NestingBeyond128LevelsIsMalformed) {
  // The arrays sit under a key the record does not know, so depth is counted in skipped values
  // too. With the record as the first level, 127 arrays reach exactly 128 and pass, and 128 arrays
  // reach 129 and fail.
  auto nest = [](int levels) {
    std::string s = R"({"alias":"a","version":"2","fingerprint":"f","x":)";
    for (int i = 0; i < levels; ++i) s += "[";
    for (int i = 0; i < levels; ++i) s += "]";
    return s + "}";
  };
  // The record itself is level 1.
  EXPECT_TRUE(json_read::ok(read_device_info(nest(127))));
  auto deep = read_device_info(nest(128));
  ASSERT_FALSE(json_read::ok(deep));
  EXPECT_EQ(std::get<ReadError>(deep).kind, json_read::ErrorKind::Syntax);
  EXPECT_EQ(std::get<ReadError>(deep).message, "recursion limit exceeded");
}

TEST(LanMessages, MulticastAnnounce) {
  // The device's fields and `announce` stand side by side in one object, though they are read into
  // `info` and a separate flag.
  auto ok = read_multicast_announce(R"({"alias":"a","version":"2.0","fingerprint":"f","port":1,"announce":true,"x":1})");
  ASSERT_TRUE(json_read::ok(ok));
  EXPECT_TRUE(std::get<0>(ok).announce);
  EXPECT_EQ(std::get<0>(ok).info.port, 1);
  // `announce` has no default: leaving it out is an error, and so is a string in place of true or
  // false. The device's own required fields are checked as well.
  EXPECT_FALSE(json_read::ok(read_multicast_announce(R"({"alias":"a","version":"2.0","fingerprint":"f"})")));
  EXPECT_FALSE(json_read::ok(read_multicast_announce(R"({"alias":"a","version":"2.0","fingerprint":"f","announce":"yes"})")));
  EXPECT_FALSE(json_read::ok(read_multicast_announce(R"({"version":"2.0","fingerprint":"f","announce":true})")));
  // `announce` is written last and also when false, while the unset optional fields of the device
  // are left out.
  protocol::MulticastAnnounce m{DeviceInfo{"a", "2.0", {}, {}, "f", 7, {}, {}}, false};
  EXPECT_EQ(write_json(m), R"({"alias":"a","version":"2.0","fingerprint":"f","port":7,"announce":false})");
}

TEST(LanMessages, UiRecordsCarryEveryKeyWithNulls) {
  // Unlike DeviceInfo, these records write an empty optional as null, so the reader of the JSON
  // finds the same keys each time. The size of 6 matches the text: two characters of three UTF-8
  // bytes.
  storage::HistoryRow h{"id", "receive", "p", "fp", "", 6, "COMPLETED", std::nullopt, std::nullopt, "你好"};
  EXPECT_EQ(write_json(h), R"({"id":"id","direction":"receive","peerAlias":"p","peerFingerprint":"fp","fileName":"",)"
                           R"("size":6,"state":"COMPLETED","finishedAt":null,"savePath":null,"text":"你好"})");
  transfer::Progress p{"t", 1, 2, 0, std::nullopt};
  EXPECT_EQ(write_json(p), R"({"taskId":"t","bytesDone":1,"bytesTotal":2,"speedBps":0,"etaSecs":null})");
  DiscoveredDevice d{"a", "f", "192.168.1.7", 53317, std::nullopt, true};
  EXPECT_EQ(write_json(d), R"({"alias":"a","fingerprint":"f","address":"192.168.1.7","port":53317,"deviceType":null,"trusted":true})");
  storage::TrustedRow t{"f", "a", std::nullopt, true};
  EXPECT_EQ(write_json(t), R"({"fingerprint":"f","alias":"a","platform":null,"autoAccept":true})");
  // The direction is written in lower case and the state in upper case.
  transfer::TransferTask task{"i", transfer::Direction::Send, "p", "f", "n", 3, transfer::TransferState::Paused, "/x"};
  EXPECT_EQ(write_json(task), R"({"id":"i","direction":"send","peerAlias":"p","peerFingerprint":"f","fileName":"n",)"
                              R"("size":3,"state":"PAUSED","savePath":"/x"})");
}

TEST(LanMessages, StringEscapes) {
  DeviceInfo d{"a\"\\/\b\t\n\f\r\x01\x7f\xc3\xa9", "2.0", {}, {}, "", {}, {}, {}};
  EXPECT_EQ(write_json(d), "{\"alias\":\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\",\"version\":\"2.0\",\"fingerprint\":\"\"}");
}

TEST(LanMessages, QueryReaders) {
  // "%20" and "+" both decode to a space, and the unknown key `other` is ignored.
  auto ok = read_upload_params("sessionId=a%20b&fileId=f+1&token=t&offset=10&other=x");
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<0>(ok).session_id, "a b");
  EXPECT_EQ(std::get<0>(ok).file_id, "f 1");
  EXPECT_EQ(std::get<0>(ok).offset, 10u);
  // An offset must be plain decimal digits that fit in 64 unsigned bits. The last value is 2^64,
  // one more than the maximum. A key given twice is refused rather than letting one of the values
  // win.
  struct Case {
    const char* q;
    const char* err;
  } bad[] = {{"sessionId=a&fileId=f", "missing field `token`"},
             {"sessionId=a&sessionId=b&fileId=f&token=t", "duplicate field `sessionId`"},
             {"sessionId=a&fileId=f&token=t&offset=-1", "invalid digit found in string"},
             {"sessionId=a&fileId=f&token=t&offset=", "cannot parse integer from empty string"},
             {"sessionId=a&fileId=f&token=t&offset=18446744073709551616", "number too large to fit in target type"}};
  for (const auto& c : bad) {
    auto r = read_upload_params(c.q);
    ASSERT_EQ(r.index(), 1u) << c.q;
    EXPECT_EQ(std::get<1>(r), c.err);
  }
  EXPECT_EQ(std::get<1>(read_cancel_params("x=1")), "missing field `sessionId`");
  EXPECT_EQ(std::get<0>(read_cancel_params("sessionId=s")).session_id, "s");
}

TEST(LanMessages, ErrorTextsAndIpcKeys) {
  EXPECT_EQ(LanError::sqlite("boom").text(), "SQLite 错误: boom");
  EXPECT_EQ(LanError::config("x").text(), "配置错误: x");
  // The two texts go into the message in this order: the expected digest first, then the actual
  // one.
  LanError c{ErrorKind::ChecksumMismatch, "aa", "bb"};
  EXPECT_EQ(c.text(), "完整性校验失败: 期望 aa, 实际 bb");
  // A rejection has a key of its own, while an I/O error falls under the general one.
  EXPECT_EQ((LanError{ErrorKind::Rejected, {}, {}}).ipc_key(), "native.lanRejected");
  EXPECT_EQ(LanError::io("x").ipc_key(), "native.lanError");
  std::string id = uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters come before it),
  // where a UUID states its version. The length is asserted first so that the index is within the
  // string.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, uuid_v4());
}

}  // namespace
