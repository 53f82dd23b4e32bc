// The two address forms outbounds put on the wire: the exact bytes for each kind of address, the round
// trip, and what a reader says about input that is cut short or malformed.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "engine/outbound/packet_encoding.hpp"
#include "engine/outbound/proxy.hpp"

namespace zv::engine {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(AddressForms, WriteExactBytesReadThemBackAndNeedWholeInput) {
  auto v6 = Destination::parse_host("2001:db8::1", 1);
  std::string v6_bytes = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    bool socks;
    Destination to;
    std::string wire;
  } cases[] = {
      {true, Destination::parse_host("1.2.3.4", 80), bytes({1, 1, 2, 3, 4, 0, 80})},
      {true, Destination::parse_host("ab.test", 443), bytes({3, 7}) + "ab.test" + bytes({1, 0xbb})},
      {true, v6, bytes({4}) + v6_bytes + bytes({0, 1})},
      {false, Destination::parse_host("1.2.3.4", 80), bytes({0, 80, 1, 1, 2, 3, 4})},
      {false, Destination::parse_host("ab.test", 443), bytes({1, 0xbb, 2, 7}) + "ab.test"},
      {false, v6, bytes({0, 1, 3}) + v6_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.socks ? "socks" : "port first", c.to.to_string()));
    auto write = c.socks ? write_socks_address : write_port_address;
    auto read = c.socks ? read_socks_address : read_port_address;
    std::string out = "x";
    write(out, c.to);
    EXPECT_EQ(out, "x" + c.wire);
    Destination back;
    EXPECT_EQ(read(c.wire + "tail", back), static_cast<int>(c.wire.size()));
    EXPECT_EQ(back.to_string(), c.to.to_string());
    for (size_t n = 0; n < c.wire.size(); ++n) EXPECT_EQ(read(c.wire.substr(0, n), back), 0) << n << " bytes";
  }
}

TEST(AddressForms, UnknownTypesAndEmptyDomainsAreMalformed) {
  Destination d;
  // Each form's own type numbers only: 2 is a domain ahead of a port, nothing in SOCKS5.
  EXPECT_EQ(read_socks_address(bytes({2, 1, 2, 3, 4, 0, 80}), d), -1);
  EXPECT_EQ(read_socks_address(bytes({0}), d), -1);
  EXPECT_EQ(read_socks_address(bytes({3, 0, 0, 80}), d), -1);
  EXPECT_EQ(read_port_address(bytes({0, 80, 4, 1, 2, 3, 4}), d), -1);
  EXPECT_EQ(read_port_address(bytes({0, 80, 0}), d), -1);
  EXPECT_EQ(read_port_address(bytes({0, 80, 2, 0}), d), -1);
}

}  // namespace
}  // namespace zv::engine
