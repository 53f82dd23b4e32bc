// Share-link text utilities: base64 in both alphabets, query forms, credentials, host and port.
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "subconv/uri.hpp"

namespace uri = subconv::uri;
using L = std::vector<std::string>;

// One decoder takes both base64 alphabets, even mixed in one text, with or without padding, and
// undoes percent escapes first, so "YWI%3D" reads as "YWI=". In "YWJj-_8" the tail "-_8" stands
// for 62, 63 and 60, whose 18 bits give the bytes fb and ff with two bits left over.
TEST(DecodeBase64String, BothAlphabetsPaddingAndEscapes) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"YWJj", "abc"},
           Case{"YWI", "ab"},
           Case{"  YWI=\n", "ab"},
           Case{"YWI%3D", "ab"},
           Case{"YWJj-_8", "abc\xfb\xff"},
           Case{"YWJj+/8=", "abc\xfb\xff"},
           Case{"YWJj /8=", "abc\xfb\xff"},  // a "+" that query decoding turned into a space
           Case{"", ""},
       }) {
    auto got = uri::decode_base64_string(c.in);
    // ASSERT leaves the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // In turn: a malformed escape, a character outside both alphabets, a lone character whose six
  // bits can't fill a byte, and a group that mixes the two alphabets.
  for (const char* bad : {"YW%4Ij", "YW*j", "Y", "-_+/"}) {
    auto got = uri::decode_base64_string(bad);
    ASSERT_FALSE(got.ok()) << bad;
    // Searching backwards from position 0 can match at index 0 alone, so this is a starts-with
    // test that leaves the rest of the message free.
    EXPECT_EQ(got.error().rfind("base64 decode: ", 0), 0u) << got.error();
  }
}

TEST(LinkPieces, SchemeFragmentBodyAndQuery) {
  auto a = uri::strip_scheme_and_fragment("ss://abc#My%20Node");
  EXPECT_EQ(a.body, "abc");
  // The fragment comes back still percent-encoded; decoding it is left to the caller.
  EXPECT_EQ(a.fragment, "My%20Node");
  auto b = uri::strip_scheme_and_fragment("abc");
  EXPECT_EQ(b.body, "abc");
  EXPECT_EQ(b.fragment, "");
  // The first "#" ends the body, and later ones belong to the fragment.
  auto c = uri::strip_scheme_and_fragment("x://a#b#c");
  EXPECT_EQ(c.fragment, "b#c");

  // Pairs are split at "&" before decoding, so "%2B" yields a literal plus while a bare "+"
  // becomes a space. Repeated keys keep their values in order, and a key without "=" gets an empty
  // value. The pairs with a broken escape or a semicolon are dropped without failing the rest.
  auto q = uri::split_body_query("a@h:1?x=1&x=2&y=a+b&k=%zz&bad;pair=1&bare&z=%2B");
  EXPECT_EQ(q.body, "a@h:1");
  EXPECT_EQ(q.query.at("x"), (L{"1", "2"}));
  EXPECT_EQ(q.query.at("y"), L{"a b"});
  EXPECT_EQ(q.query.at("bare"), L{""});
  EXPECT_EQ(q.query.at("z"), L{"+"});
  EXPECT_FALSE(q.query.count("k"));
  EXPECT_FALSE(q.query.count("bad;pair"));
  EXPECT_TRUE(uri::split_body_query("nothing").query.empty());

  // Merging changes its first argument, so a copy is used. New values go after those already
  // stored under the same key.
  uri::Query merged = q.query;
  uri::merge_query(merged, "x=3&n=1");
  EXPECT_EQ(merged.at("x"), (L{"1", "2", "3"}));
  EXPECT_EQ(merged.at("n"), L{"1"});
}

TEST(QueryReaders, Table) {
  uri::Query q = uri::parse_query("k=YW+J&speed=100mbps&none=x&b64=YWJj&badb64=*&on=Yes");
  // Query parsing has already turned the plus into a space. query_value returns that text, while
  // query_string gives the plus back, which matters for values such as base64 where "+" is data.
  EXPECT_EQ(uri::query_value(q, "k"), "YW J");
  EXPECT_EQ(uri::query_string(q, "k"), "YW+J");
  EXPECT_EQ(uri::query_value(q, "absent"), "");
  // The digits are taken out of "100mbps". Text without digits and a missing key both fall back to
  // the default.
  EXPECT_EQ(uri::int_from_query_default(q, "speed", 7), 100);
  EXPECT_EQ(uri::int_from_query_default(q, "none", 7), 7);
  EXPECT_EQ(uri::int_from_query_default(q, "absent", 7), 7);
  EXPECT_EQ(uri::decode_query_base64(q, "b64"), "abc");
  // Undecodable text and an absent key both read as empty, so a caller can't tell them apart.
  EXPECT_EQ(uri::decode_query_base64(q, "badb64"), "");
  EXPECT_EQ(uri::decode_query_base64(q, "absent"), "");
  EXPECT_TRUE(uri::query_truthy(q, "on"));
  EXPECT_FALSE(uri::query_truthy(q, "absent"));
}

TEST(SplitCredential, Table) {
  using P = std::pair<std::string, std::string>;
  // The first colon splits, so a password may itself contain colons. Both halves must be
  // non-empty.
  EXPECT_EQ(uri::split_credential("m:p:q"), P("m", "p:q"));
  EXPECT_EQ(uri::split_credential("aes-128-gcm:"), std::nullopt);
  EXPECT_EQ(uri::split_credential(":p"), std::nullopt);
  EXPECT_EQ(uri::split_credential("nocolon"), std::nullopt);
}

// The last colon separates host from port, which is why an unbracketed IPv6 address works:
// "2001:db8::1:443" gives port 443. A path or a comma list after the port is ignored.
TEST(SplitHostPortLoose, Table) {
  struct Case {
    std::string in, host;
    int64_t port;
  };
  for (const Case& c : {
           Case{"[2001:db8::1]:8443", "2001:db8::1", 8443},
           Case{"2001:db8::1:443", "2001:db8::1", 443},
           Case{"h:443/path", "h", 443},
           Case{"h:443,20000-30000", "h", 443},
           Case{"//h:1", "h", 1},
           Case{"  h:2  ", "h", 2},
           Case{"h:99999", "h", 99999},  // no range check at this level
           Case{"[h]x:5", "h]x", 5},     // not strictly bracketed: last colon, brackets trimmed at the ends
       }) {
    auto got = uri::split_host_port_loose(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
  EXPECT_EQ(uri::split_host_port_loose("host-only").error(), "missing port");
  EXPECT_EQ(uri::split_host_port_loose("h:").error(), "missing port");
  // The path is cut off before the last colon is looked for; otherwise this would read as port 2.
  EXPECT_EQ(uri::split_host_port_loose("h:/1:2").error(), "missing port");
  // A port is digits (or a range whose first port counts), nothing else.
  for (std::string bad : {"8080abc", "-1", "1e3", "%38%30", "+80", "99999999999999999999", "1-", "80 "}) {
    // The "/x" keeps the space of "80 " inside the input, where trimming the ends can't remove it.
    // It also shows that the error quotes the port without the path.
    auto got = uri::split_host_port_loose("h:" + bad + "/x");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error(), "invalid port \"" + bad + "\"");
  }
  auto range = uri::split_host_port_loose("h:443-450");
  ASSERT_TRUE(range.ok()) << range.error();
  EXPECT_EQ(range->port, 443);
}

TEST(PortRangeAndLists, Table) {
  // The result is what follows the first comma, up to the path. The leading port is left out, and
  // without a comma the result is empty.
  EXPECT_EQ(uri::port_range("h:443,20000-30000/x"), "20000-30000");
  EXPECT_EQ(uri::port_range("h:443,1000,2000-3000"), "1000,2000-3000");
  EXPECT_EQ(uri::port_range("h:443"), "");
  // Items are trimmed and percent-decoded, and the empty one after the trailing comma is dropped.
  EXPECT_EQ(uri::split_list("{h2, http%2F1.1,}"), (L{"h2", "http/1.1"}));
  EXPECT_EQ(uri::split_list("h3"), L{"h3"});
  EXPECT_EQ(uri::split_list("{}"), L{});
  EXPECT_EQ(uri::split_list(" {} "), L{"{}"});  // braces come off the ends before white space does
  EXPECT_EQ(uri::split_list(""), L{});
}

TEST(ProxyAuthority, QueryGluedWithAmpersand) {
  auto p = uri::proxy_authority("socks://u:p@h:1080&x=1?x=2&y=3#My%20Proxy");
  EXPECT_EQ(p.authority, "u:p@h:1080");
  EXPECT_EQ(p.query.at("x"), (L{"2", "1"}));  // the "?" part first, the glued part after it
  EXPECT_EQ(p.fragment, "My%20Proxy");
  // Without a "?", everything from the first "&" to the fragment is the query.
  p = uri::proxy_authority("socks://u:p@h:1080&x=1&z=3#n");
  EXPECT_EQ(p.authority, "u:p@h:1080");
  EXPECT_EQ(p.query.at("x"), L{"1"});
  EXPECT_EQ(p.query.at("z"), L{"3"});
  EXPECT_EQ(p.fragment, "n");
}

TEST(ParseProxyAuthority, PlainAndBase64Forms) {
  auto a = uri::parse_proxy_authority("user:p%40ss@h:1080");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->username, "user");
  EXPECT_EQ(a->password, "p@ss");  // producers percent-encode user information
  EXPECT_EQ(a->host, "h");
  EXPECT_EQ(a->port, 1080);

  // User information isn't query text, so its pluses stay pluses.
  a = uri::parse_proxy_authority("u+x:p+q%zz@[::1]:1080");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->username, "u+x");
  EXPECT_EQ(a->password, "p+q%zz");  // malformed escape: kept as written
  EXPECT_EQ(a->host, "::1");

  a = uri::parse_proxy_authority("onlyuser@h:1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->username, "onlyuser");
  EXPECT_EQ(a->password, "");

  a = uri::parse_proxy_authority("h:1080");
  ASSERT_TRUE(a.ok());
  // Joining the two checks in one step that both are empty.
  EXPECT_EQ(a->username + a->password, "");

  // The whole authority in base64 carries raw credentials: nothing to decode a second time.
  a = uri::parse_proxy_authority(zv::base64_encode("user:pa%40ss@h:1080"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->password, "pa%40ss");
  EXPECT_EQ(a->host, "h");

  EXPECT_EQ(uri::parse_proxy_authority("u:p@h").error(), "missing port");
}

// The scheme is lower-cased, and user information, path and fragment are percent-decoded. Host and
// port stay together as one text, brackets included. A plus becomes a space in the query but not
// in the fragment.
TEST(ParseLinkUrl, PartsAndRefusals) {
  auto u = uri::parse_link_url("WG://pr%2Fiv:pw@h.example:51820/p%20x?publicKey=a+b&ip=10.0.0.1#Node%201+x");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->scheme, "wg");
  EXPECT_EQ(u->username, "pr/iv");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "h.example:51820");
  EXPECT_EQ(u->path, "/p x");
  EXPECT_EQ(uri::query_value(u->query, "publicKey"), "a b");
  EXPECT_EQ(u->fragment, "Node 1+x");

  u = uri::parse_link_url("trojan://p@ss@[2001:db8::1]:443");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->username, "p@ss");  // user information ends at the last "@"
  EXPECT_EQ(u->host, "[2001:db8::1]:443");

  u = uri::parse_link_url("trojan://h:443");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->has_user);

  // This parser is stricter than split_host_port_loose: a comma list after the port, which the
  // loose form accepts, is refused here. A trailing newline is an error too, not trimmed.
  EXPECT_EQ(uri::parse_link_url("trojan://p@h:abc").error(), "parse URL: invalid host or port \"h:abc\"");
  EXPECT_EQ(uri::parse_link_url("trojan://p@h:1,2").error(), "parse URL: invalid host or port \"h:1,2\"");
  EXPECT_EQ(uri::parse_link_url("trojan://p@h:1#%zz").error(), "parse URL: invalid escape in fragment");
  EXPECT_EQ(uri::parse_link_url("trojan://p^w@h:1").error(), "parse URL: invalid user information");
  EXPECT_EQ(uri::parse_link_url("trojan://p@h:1\n").error(), "parse URL: invalid control character");
  EXPECT_EQ(uri::parse_link_url("://x").error(), "parse URL: missing protocol scheme");
}
