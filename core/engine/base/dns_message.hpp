// DNS messages (RFC 1035) as the engine's resolver and its DNS hijacking see them: a parser that treats
// every input as hostile (pointers may only point backwards, names and messages are size-bounded,
// every read is checked against the end), and a writer that never compresses. Names inside the data of
// the record types that may carry compressed names are expanded while parsing, so a parsed record can be
// written again on its own (from the cache, into a hijacked answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "engine/base/net.hpp"

namespace zv::engine::dns {

inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kMaxName = 255;  // octets in wire form
inline constexpr size_t kMaxPointerJumps = 64;

enum Type : uint16_t {
  kA = 1,
  kNS = 2,
  kCNAME = 5,
  kSOA = 6,
  kPTR = 12,
  kMX = 15,
  kTXT = 16,
  kAAAA = 28,
  kSRV = 33,
  kOPT = 41,
  kSVCB = 64,
  kHTTPS = 65,
  kANY = 255,
};

enum Rcode : uint8_t {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,
  kNxDomain = 3,
  kNotImp = 4,
  kRefused = 5,
};

// "A" -> 1; a decimal number is taken as is. None for an unknown name.
[[nodiscard]] std::optional<uint16_t> type_from_name(std::string_view name);
[[nodiscard]] std::string type_name(uint16_t type);
// "REFUSED" -> 5 (the names of RFC 1035 plus NOTIMP); none for an unknown name.
[[nodiscard]] std::optional<uint8_t> rcode_from_name(std::string_view name);
[[nodiscard]] std::string rcode_name(uint8_t rcode);

struct Question {
  std::string name;  // dotted, without the final dot; "" is the root
  uint16_t type = kA;
  uint16_t klass = 1;
};

struct Record {
  std::string name;
  uint16_t type = kA;
  uint16_t klass = 1;
  uint32_t ttl = 0;
  std::string data;  // wire form, names uncompressed
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = true;
  bool recursion_available = false;
  uint8_t rcode = kNoError;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
};

// Parses a whole message; errors name the problem ("truncated message", "compression loop", ...).
[[nodiscard]] Result<Message> parse(std::string_view wire);
// Writes a message; fails when a name is malformed or the result exceeds 65535 bytes.
[[nodiscard]] Result<std::string> serialize(const Message& m);

// A recursive query for one name and type, with an EDNS0 record announcing 1232-byte answers (and the
// client subnet option when `client_subnet` is a prefix like "192.0.2.0/24").
[[nodiscard]] Result<Message> make_query(std::string_view name, uint16_t type, std::string_view client_subnet = {});
// An answer to `query` with the given rcode and no records.
[[nodiscard]] Message make_reply(const Message& query, uint8_t rcode);
// A record of `type` A or AAAA for an address.
[[nodiscard]] Record address_record(std::string_view name, const ip_address& a, uint32_t ttl);
// The addresses of the A and AAAA answers (CNAME chains are not followed by name: the answers of a
// recursive server are the chain's end).
[[nodiscard]] std::vector<ip_address> addresses(const Message& m);
// The smallest TTL of the answer section; for an answer without records, the SOA minimum of the
// authority section (RFC 2308); none when neither exists.
[[nodiscard]] std::optional<uint32_t> min_ttl(const Message& m);

// Lower-cased, without a final dot; fails on empty labels, labels over 63 octets or names over 253.
[[nodiscard]] Result<std::string> normalize_name(std::string_view name);

}  // namespace zv::engine::dns

namespace zv::engine {

// The number of a DNS question type name ("A", "AAAA", "HTTPS", ...); none for an unknown name.
[[nodiscard]] std::optional<uint16_t> dns_query_type_number(std::string_view name);

}  // namespace zv::engine
