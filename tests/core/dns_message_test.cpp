// The DNS message codec against hostile input: each malformed answer gets a clear error, memory stays
// bounded whatever the header announces, and random corruption of a real answer never crashes.
#include <gtest/gtest.h>

#include <random>

#include "engine/base/dns_message.hpp"
#include "engine/config/options.hpp"

using namespace zv::engine;

namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Header: id 0x1234, a response, with the given counts.
std::string header(int qd, int an, int ns = 0, int ar = 0) {
  return bytes({0x12, 0x34, 0x81, 0x80, qd >> 8, qd & 0xFF, an >> 8, an & 0xFF, ns >> 8, ns & 0xFF, ar >> 8, ar & 0xFF});
}

const std::string kQuestion = bytes({5, 'a', 'l', 'i', 'a', 's', 2, 'z', 'v', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});

// A real answer of dnsmasq: alias.zv.test CNAME app.zv.test (compressed twice), app.zv.test A 127.0.0.1.
std::string real_answer() {
  return header(1, 2) + kQuestion +
         bytes({0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 0, 0, 13, 3, 'a', 'p', 'p', 2, 'z', 'v', 4, 't', 'e', 's', 't', 0}) +
         bytes({0xC0, 0x2B, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
}

TEST(DnsMessage, ParsesCompressedAnswersAndWritesThemBack) {
  auto m = dns::parse(real_answer());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_TRUE(m->response);
  ASSERT_EQ(m->answers.size(), 2U);
  EXPECT_EQ(m->questions.at(0).name, "alias.zv.test");
  EXPECT_EQ(m->answers[1].name, "app.zv.test");  // reached through a pointer into the CNAME's data
  auto addrs = dns::addresses(*m);
  ASSERT_EQ(addrs.size(), 1U);
  EXPECT_EQ(addrs[0].to_string(), "127.0.0.1");
  EXPECT_EQ(dns::min_ttl(*m), 0U);
  // The CNAME's data was expanded, so the record stands on its own in a new message.
  auto wire = dns::serialize(*m);
  ASSERT_TRUE(wire) << wire.error();
  auto again = dns::parse(*wire);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->answers[0].data, m->answers[0].data);
  EXPECT_EQ(again->answers[1].name, "app.zv.test");
}

TEST(DnsMessage, MalformedAnswersGetClearErrors) {
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += static_cast<char>(63) + std::string(63, 'x');
  long_name.push_back('\0');
  struct Case {
    const char* what;
    std::string wire;
    const char* error;
  } cases[] = {
      {"short header", bytes({0x12, 0x34, 0x81}), "truncated header (3 bytes)"},
      {"empty", "", "truncated header (0 bytes)"},
      {"counts beyond the message", header(1, 65535, 65535, 65535) + kQuestion, "header announces 1 questions"},
      {"question cut short", header(1, 0) + kQuestion.substr(0, 9), "truncated message"},
      {"pointer to itself", header(1, 0) + bytes({0xC0, 0x0C, 0, 1, 0, 1}), "compression loop at offset 12"},
      {"label then pointer back to it", header(1, 0) + bytes({1, 'a', 0xC0, 0x0C, 0, 1, 0, 1}), "compression loop"},
      {"pointer forward", header(1, 0) + bytes({0xC0, 0x20, 0, 1, 0, 1}) + std::string(20, '\0'), "compression loop"},
      {"pointer past the end", header(1, 0) + bytes({0xC0}), "truncated message"},
      {"extended label type", header(1, 0) + bytes({0x41, 'a', 0, 0, 1, 0, 1}), "unsupported label type"},
      {"name over 255 octets", header(1, 0) + long_name + bytes({0, 1, 0, 1}), "name too long"},
      {"A record of 5 bytes", header(1, 1) + kQuestion + bytes({0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}),
       "malformed A record data"},
      {"record data past the end", header(1, 1) + kQuestion + bytes({0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 1, 0x01, 0x00, 'x'}),
       "truncated message"},
      {"CNAME name beyond its data", header(1, 1) + kQuestion + bytes({0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a', 'p', 'p', 0}),
       "malformed CNAME record data"},
      {"SOA without its numbers", header(1, 0, 1) + kQuestion + bytes({0xC0, 0x0C, 0, 6, 0, 1, 0, 0, 0, 1, 0, 4, 0xC0, 0x0C, 0xC0, 0x0C}),
       "malformed SOA record data"},
      {"message over 65535 bytes", header(1, 0) + std::string(70000, '\0'), "message of 70012 bytes is too large"},
  };
  for (const auto& c : cases) {
    auto m = dns::parse(c.wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.what << ": " << m.error();
    EXPECT_EQ(m.error().rfind("parse DNS message: ", 0), 0U) << c.what << ": " << m.error();
  }
}

TEST(DnsMessage, RandomCorruptionNeverCrashes) {
  std::mt19937 rng(7);
  const std::string good = real_answer();
  size_t parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string w = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) w[rng() % w.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) w.resize(rng() % w.size());
    auto m = dns::parse(w);
    if (m) {
      ++parsed;
      // Whatever parsed can be written again or is refused with an error, never crashes.
      (void)dns::serialize(*m);
    }
  }
  EXPECT_GT(parsed, 0U);
}

// Question types by name and number: DNS rules read names with the table the codec names types with
// in its messages, so every name a log line shows is one a rule accepts, and both give the same number.
TEST(DnsMessage, QueryTypeNamesAndNumbersAreOneTableForCodecAndRules) {
  struct Case {
    const char* name;
    uint16_t number;
  };
  const Case known[] = {
      {"A", 1},      {"NS", 2},     {"CNAME", 5},   {"SOA", 6},     {"PTR", 12},  {"HINFO", 13},
      {"MX", 15},    {"TXT", 16},   {"AAAA", 28},   {"SRV", 33},    {"NAPTR", 35}, {"DNAME", 39},
      {"OPT", 41},   {"DS", 43},    {"RRSIG", 46},  {"NSEC", 47},   {"DNSKEY", 48}, {"TLSA", 52},
      {"SVCB", 64},  {"HTTPS", 65}, {"SPF", 99},    {"ANY", 255},   {"CAA", 257},
  };
  auto rule_types = [](const zv::json& query_type) {
    return read_dns_rule(zv::json{{"query_type", query_type}, {"server", "s"}}, "dns.rules[0]", false).query_type;
  };
  for (const auto& c : known) {
    SCOPED_TRACE(c.name);
    std::string lower(c.name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(dns::type_from_name(c.name), c.number);
    EXPECT_EQ(dns::type_from_name(lower), c.number);
    EXPECT_EQ(dns::type_name(c.number), c.name);
    EXPECT_EQ(rule_types(lower), std::vector<uint16_t>{c.number});
    EXPECT_EQ(rule_types(zv::json::array({c.name, c.number})), (std::vector<uint16_t>{c.number, c.number}));
  }
  // Types without a name: numbers, or their decimal text; "TYPEn" in messages.
  EXPECT_EQ(rule_types(1234U), std::vector<uint16_t>{1234});
  EXPECT_EQ(rule_types("1234"), std::vector<uint16_t>{1234});
  EXPECT_EQ(dns::type_from_name("1234"), 1234);
  EXPECT_EQ(dns::type_name(1234), "TYPE1234");
  for (const char* bad : {"BOGUS", "", " A", "AAAA ", "65536", "-1", "0x1c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dns::type_from_name(bad));
    EXPECT_THROW(rule_types(bad), DecodeError);
  }
  EXPECT_THROW(rule_types(65536U), DecodeError);
}

TEST(DnsMessage, QueriesNamesAndCodes) {
  auto q = dns::make_query("Example.COM", dns::kAAAA, "192.0.2.77/24");
  ASSERT_TRUE(q) << q.error();
  auto wire = dns::serialize(*q);
  ASSERT_TRUE(wire);
  auto back = dns::parse(*wire);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->questions.at(0).type, dns::kAAAA);
  ASSERT_EQ(back->additional.size(), 1U);
  // EDNS client subnet: option 8, family 1, /24, scope 0, three address bytes.
  EXPECT_EQ(back->additional[0].data, bytes({0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2}));
  EXPECT_FALSE(dns::make_query("a.test", dns::kA, "192.0.2.1/33"));
  EXPECT_FALSE(dns::serialize(dns::Message{.questions = {{"a..b", 1, 1}}}));
  EXPECT_FALSE(dns::serialize(dns::Message{.questions = {{std::string(64, 'x') + ".test", 1, 1}}}));

  EXPECT_EQ(dns::type_from_name("aaaa"), dns::kAAAA);
  EXPECT_EQ(dns::type_from_name("HTTPS"), dns::kHTTPS);
  EXPECT_EQ(dns::type_from_name("99"), 99);
  EXPECT_FALSE(dns::type_from_name("BOGUS"));
  EXPECT_EQ(dns::rcode_from_name("refused"), dns::kRefused);
  EXPECT_FALSE(dns::rcode_from_name("NOPE"));
  EXPECT_EQ(*dns::normalize_name("WWW.Example.com."), "www.example.com");
  EXPECT_FALSE(dns::normalize_name("a..b"));
  // Odd bytes in a label survive a round trip as escapes.
  auto odd = dns::parse(header(1, 0) + bytes({3, 'a', '.', 0x01, 0, 0, 1, 0, 1}));
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->questions[0].name, "a\\.\\001");
  auto rewritten = dns::serialize(*odd);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->substr(12), bytes({3, 'a', '.', 0x01, 0, 0, 1, 0, 1}));
}

}  // namespace
