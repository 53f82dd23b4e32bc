// Subscription downloads against loopback servers: the URL policy, the redirect table, status keys,
// usage-header forms, the body cap, and error texts that never name the requested URL.
#include "src/subscriptions/subscription_download.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "src/subscriptions/subscription_url.hpp"
#include "test_server.hpp"

namespace {

using subs_test::Reply;
using subs_test::TestCa;
using subs_test::TestServer;
using subscription_download::download_subscription;
using subscription_download::download_subscription_bytes;

TEST(SubscriptionUrl, PolicyTable) {
  struct Case {
    std::string url;
    const char* subscription;  // "ok" or the error
    const char* provider;
  };
  // The base is 20 characters long, so the first row appends 8172 letters to reach exactly 8192,
  // which is accepted, and the second appends 8173 to reach 8193, which is refused.
  const std::string long_base = "https://example.com/";
  // Two literals are split right after a hex escape because the next letter, b or c, is itself a
  // hex digit and would otherwise be read as part of the escape. The bytes C2 85 are the UTF-8
  // form of a control character, refused like tab, newline and 7F, while ordinary non-ASCII text
  // in host, path and query passes.
  const Case cases[] = {
      {long_base + std::string(8192 - long_base.size(), 'a'), "ok", "ok"},
      {long_base + std::string(8193 - long_base.size(), 'a'), "native.subscriptionUrlInvalid",
       "native.subscriptionUrlInvalid"},
      {"http://LOCALHOST:8080/sub", "ok", "ok"},
      {"http://127.0.0.1/sub", "ok", "ok"},
      {"http://127.0.0.2/sub", "native.subscriptionUrlNeedsHttps", "ok"},
      {"http://[::1]:8080/sub", "native.subscriptionUrlNeedsHttps", "ok"},
      {"http://example.com/sub", "native.subscriptionUrlNeedsHttps", "ok"},
      {"ftp://example.com/sub", "native.subscriptionUrlNeedsHttps", "native.subscriptionUrlInvalid"},
      {"HTTPS://Example.COM/s", "ok", "ok"},
      {"https://example.com/a\tb", "native.subscriptionUrlInvalid", "native.subscriptionUrlInvalid"},
      {"https://example.com/a\nb", "native.subscriptionUrlInvalid", "native.subscriptionUrlInvalid"},
      {"https://example.com/a\xC2\x85" "b", "native.subscriptionUrlInvalid", "native.subscriptionUrlInvalid"},
      {"https://example.com/a\x7F", "native.subscriptionUrlInvalid", "native.subscriptionUrlInvalid"},
      {"https://b\xC3\xBC" "cher.example/p\xC3\xA4th?q=\xE2\x9C\x93", "ok", "ok"},
      {"not a url", "native.subscriptionUrlInvalid", "native.subscriptionUrlInvalid"},
      {"https://", "native.subscriptionUrlInvalid", "native.subscriptionUrlInvalid"},
  };
  for (const auto& c : cases) {
    auto sub = subscription_url::validate(c.url);
    // The URL is cut to 60 characters so that a failing long row does not print thousands of
    // letters.
    EXPECT_EQ(sub ? "ok" : sub.error(), c.subscription) << c.url.substr(0, 60);
    auto prov = subscription_url::validate_provider(c.url);
    EXPECT_EQ(prov ? "ok" : prov.error(), c.provider) << c.url.substr(0, 60);
  }
  // Parsing must lower-case the scheme and host, or the local http check would miss this spelling
  // of localhost.
  auto local = subscription_url::parse("HTTP://LocalHost:8000/x");
  ASSERT_TRUE(local);
  EXPECT_TRUE(subscription_url::local_http(*local));
  EXPECT_EQ(local->host, "localhost");
  EXPECT_EQ(local->port, "8000");
  // An IPv6 host keeps its brackets after parsing, and a URL without a port gets the default of
  // its scheme, here 443.
  auto v6 = subscription_url::parse("https://[::1]/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, "443");
}

TEST(SubscriptionUrl, RedirectAllowedComparesOrigins) {
  // The result is dereferenced without a check, so pass this helper nothing but URLs that parse.
  auto p = [](const char* u) { return *subscription_url::parse(u); };
  // Between two https addresses the host may change. Once http is the target, scheme, host and
  // port must all match: ports 8000 and 9000 differ, and https to http on the same host and port
  // is refused too. Host case and path do not count.
  EXPECT_TRUE(subscription_url::redirect_allowed(p("https://a.example/"), p("https://b.example/")));
  EXPECT_FALSE(subscription_url::redirect_allowed(p("https://a.example/"), p("http://b.example/")));
  EXPECT_FALSE(subscription_url::redirect_allowed(p("http://localhost:8000/a"), p("http://localhost:9000/a")));
  EXPECT_TRUE(subscription_url::redirect_allowed(p("http://localhost:8000/a"), p("http://LOCALHOST:8000/b")));
  EXPECT_FALSE(subscription_url::redirect_allowed(p("https://localhost:8000/a"), p("http://localhost:8000/b")));
}

// The order of the members matters, since they are built top to bottom and destroyed in reverse:
// the CA needs the directory, the server takes a pointer to the CA, and the trust settings name
// the CA's file.
class Download : public ::testing::Test {
 protected:
  zv::TempDir tmp{"subs-dl"};
  TestCa ca{tmp.path()};
  TestServer https{&ca};
  http_fetch::Trust trust{ca.ca_file()};

  static Reply redirect(const std::string& to, unsigned status = 302) { return {status, {{"Location", to}}, ""}; }
};

TEST_F(Download, SendsTheClientsUserAgentAndReturnsTheBody) {
  // Routes are matched on the path alone, so this one also answers the request with a query below,
  // while the recorded target keeps the query.
  https.route("/sub", Reply{200, {}, "vmess://abc\n"});
  auto got = download_subscription(https.base() + "/sub?token=secret", {}, false, trust);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "vmess://abc\n");
  EXPECT_FALSE(got->userinfo);
  ASSERT_EQ(https.seen().size(), 1u);
  EXPECT_EQ(https.seen()[0].headers["user-agent"], "clash.meta");
  EXPECT_EQ(https.seen()[0].target, "/sub?token=secret");

  // A provider may bring its own User-Agent, in any letter case.
  auto own = download_subscription_bytes(https.base() + "/sub", {{"user-agent", "mine/1"}, {"X-Token", "t"}}, true,
                                         trust);
  ASSERT_TRUE(own) << own.error();
  // The second recorded request shows that the caller's lower-case name replaces the default
  // agent.
  EXPECT_EQ(https.seen()[1].headers["user-agent"], "mine/1");
  EXPECT_EQ(https.seen()[1].headers["x-token"], "t");
}

TEST_F(Download, BodyCapIsTwoMebibytes) {
  // The cap is inclusive: 2 * 1024 * 1024 = 2097152 bytes still arrive whole, and one byte more
  // turns the download into an error, not a shortened body.
  https.route("/exact", Reply{200, {}, std::string(2097152, 'a')});
  https.route("/over", Reply{200, {}, std::string(2097153, 'a')});
  auto exact = download_subscription_bytes(https.base() + "/exact", {}, false, trust);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 2097152u);
  auto over = download_subscription_bytes(https.base() + "/over", {}, false, trust);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "error.subscriptionTooLarge");
}

TEST_F(Download, StatusKeys) {
  https.route("/forbidden", Reply{403, {}, "no"});
  https.route("/teapot", Reply{418, {}, ""});
  // Status 403 has a bare key of its own. The other failures here carry a JSON text with the key
  // and the status line as a value, so callers have to handle both shapes.
  auto forbidden = download_subscription(https.base() + "/forbidden", {}, false, trust);
  EXPECT_EQ(forbidden.error(), "native.subscriptionForbidden");
  // No route is registered for this path, and the server answers 404 by itself.
  auto missing = download_subscription(https.base() + "/missing", {}, false, trust);
  EXPECT_EQ(missing.error(), R"({"key":"native.subscriptionHttpStatus","values":{"status":"404 Not Found"}})");
  auto teapot = download_subscription(https.base() + "/teapot", {}, false, trust);
  EXPECT_EQ(teapot.error(), R"({"key":"native.subscriptionHttpStatus","values":{"status":"418 I'm a teapot"}})");
}

TEST_F(Download, UsageHeaderForms) {
  const std::string usage = "upload=1; download=2; total=3; expire=4";
  struct Case {
    const char* path;
    // A list of pairs, not a map, so that a row fixes the order of its headers. The row with both
    // names puts the prefixed one first and still expects the plain one to win.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> expected;
  };
  // An unusable header never fails the download: a value of 4097 bytes, one over the limit, or one
  // with the byte 80 gives null usage and the body is still returned. An empty header is different
  // from a missing one, giving an empty string instead of null.
  const Case cases[] = {
      {"/plain", {{"Subscription-Userinfo", usage}}, usage},
      {"/prefixed", {{"X-Subscription-Userinfo", usage}}, usage},
      {"/both", {{"x-subscription-userinfo", "prefixed"}, {"subscription-userinfo", usage}}, usage},
      {"/tab", {{"subscription-userinfo", "a=1;\tb=2"}}, "a=1;\tb=2"},
      {"/long", {{"subscription-userinfo", std::string(4097, 'a')}}, std::nullopt},
      {"/max", {{"subscription-userinfo", std::string(4096, 'a')}}, std::string(4096, 'a')},
      {"/high-byte", {{"subscription-userinfo", "total=1\x80"}}, std::nullopt},
      {"/empty", {{"subscription-userinfo", ""}}, ""},
      {"/other", {{"userinfo", usage}}, std::nullopt},
  };
  for (const auto& c : cases) https.route(c.path, Reply{200, c.headers, "body"});
  for (const auto& c : cases) {
    auto got = subscription_download::fetch_subscription_details(https.base() + c.path, trust);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    // The expected object starts with null usage and is filled in when the row has a value.
    // Comparing the dumped texts also checks the order of the keys, raw before userinfo.
    zv::ordered_json expected = {{"raw", "body"}, {"userinfo", nullptr}};
    if (c.expected) expected["userinfo"] = *c.expected;
    EXPECT_EQ(got->dump(), expected.dump()) << c.path;
  }
}

TEST_F(Download, TextFormRefusesInvalidUtf8) {
  // The byte E9 opens a multi-byte UTF-8 sequence that is never completed, so the two text calls
  // refuse the body while the byte form hands it over unchanged.
  https.route("/latin1", Reply{200, {}, "caf\xE9"});
  EXPECT_EQ(download_subscription(https.base() + "/latin1", {}, false, trust).error(), "native.subscriptionNotUtf8");
  EXPECT_TRUE(download_subscription_bytes(https.base() + "/latin1", {}, false, trust));
  EXPECT_EQ(subscription_download::fetch_subscription(https.base() + "/latin1", trust).error(),
            "native.subscriptionNotUtf8");
}

// Each row: where the first request goes, the chain of answers, and the outcome.
TEST_F(Download, RedirectTable) {
  TestServer plain_local;                         // http://127.0.0.1 and http://localhost
  TestServer plain_other_local;                   // a second local http origin
  TestServer plain_public(nullptr, "127.0.0.2");  // plain http to a host that is not "local" by name
  // Both names reach the same https server and port, but the differing host makes them two
  // origins, so one server can play both ends of a redirect.
  const std::string a = https.base("127.0.0.1"), b = https.base("localhost");
  https.route("/to-other-host", redirect(b + "/final"));
  https.route("/final", Reply{200, {}, "final body"});
  https.route("/to-plain-public", redirect(plain_public.base("127.0.0.2") + "/final"));
  // This chain takes two redirects, hop1 to hop2 to final, and succeeds. The one from r1 takes
  // three, r1 to r2 to r3 to final, and is refused, which puts the limit at two.
  https.route("/hop1", redirect(b + "/hop2", 301));
  https.route("/hop2", redirect(a + "/final", 307));
  https.route("/r1", redirect(b + "/r2", 308));
  https.route("/r2", redirect(a + "/r3", 303));
  https.route("/r3", redirect(b + "/final"));
  plain_local.route("/to-other-port", redirect(plain_other_local.base("localhost") + "/final"));
  plain_local.route("/to-same-origin", redirect(plain_local.base("localhost") + "/final"));
  plain_local.route("/final", Reply{200, {}, "local body"});
  plain_other_local.route("/final", Reply{200, {}, "other port"});
  // A relative Location has to be resolved against the address that sent it, which also keeps the
  // request on the same origin.
  plain_public.route("/to-same-origin", redirect("/final"));
  plain_public.route("/to-other-origin", redirect(plain_local.base("127.0.0.1") + "/final"));
  plain_public.route("/final", Reply{200, {}, "public body"});

  const std::string insecure = "subscription redirected to an insecure address";
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    bool provider;
    std::string outcome;  // the body, or a text the error must contain
  };
  // The two provider rows for the same https redirect differ by one header: without it the change
  // of host is followed, with it the redirect is refused, since the header would travel along. The
  // rows starting at the plain public server need the provider flag, because a subscription may
  // not use http there at all.
  const Case cases[] = {
      {a + "/to-other-host", {}, false, "final body"},
      {a + "/to-plain-public", {}, false, insecure},
      {a + "/hop1", {}, false, "final body"},
      {a + "/r1", {}, false, "too many subscription redirects"},
      {plain_local.base("localhost") + "/to-other-port", {}, false, insecure},
      {plain_local.base("localhost") + "/to-same-origin", {}, false, "local body"},
      {a + "/to-other-host", {{"X-Token", "t"}}, true, insecure},
      {a + "/to-other-host", {}, true, "final body"},
      {plain_public.base("127.0.0.2") + "/to-same-origin", {}, true, "public body"},
      {plain_public.base("127.0.0.2") + "/to-other-origin", {}, true, insecure},
      {a + "/to-plain-public", {}, true, insecure},
  };
  for (const auto& c : cases) {
    auto got = download_subscription(c.url, c.headers, c.provider, trust);
    // A download that should have failed is caught here too, because its body cannot equal the
    // expected error text.
    if (got) {
      EXPECT_EQ(got->body, c.outcome) << c.url;
      continue;
    }
    EXPECT_NE(got.error().find("native.subscriptionFetchFailed"), std::string::npos) << c.url << ": " << got.error();
    EXPECT_NE(got.error().find(c.outcome), std::string::npos) << c.url << ": " << got.error();
  }
  // The provider's header never reached the other origin.
  for (const auto& seen : https.seen())
    if (seen.target == "/final" && seen.headers.contains("x-token")) ADD_FAILURE() << "token sent to another origin";
}

TEST_F(Download, ErrorTextsNeverNameTheUrl) {
  // The token is placed in queries, paths, redirect targets and the user part of a URL, so one
  // search finds a leak from any of them.
  const std::string token = "tok-3f9a1c";
  // A port nothing listens on: take one from a server and close it.
  std::string closed_base;
  {
    // The inner block destroys the server, so its port refuses connections later while the copied
    // address stays usable.
    TestServer gone(&ca);
    closed_base = gone.base();
  }
  // Following this route needs three redirects, one more than allowed, so the failure comes after
  // several addresses carrying the token have been seen.
  https.route("/away", redirect(https.base("localhost") + "/again?" + token + "=1"));
  https.route("/again", redirect(https.base() + "/third?" + token));
  https.route("/third", redirect(https.base() + "/fourth?" + token));
  https.route("/insecure", redirect("http://example.invalid/" + token));
  TestServer plain;
  const std::string urls[] = {
      closed_base + "/sub?token=" + token,
      https.base() + "/away?token=" + token,
      https.base() + "/insecure?token=" + token,
      // TLS to a plain server, and TLS without trusting the test CA below.
      "https://127.0.0.1:" + std::to_string(plain.port()) + "/sub/" + token,
      "https://user:" + token + "@127.0.0.1:" + std::to_string(https.port()) + "/missing/" + token,
  };
  for (const auto& url : urls) {
    // With the empty trust settings the test CA is unknown, so the https servers already fail at
    // the TLS handshake. That runs the same URLs through a different error path.
    for (bool trusted : {true, false}) {
      auto got = download_subscription(url, {}, false, trusted ? trust : http_fetch::Trust{});
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(got.error().find(token), std::string::npos) << got.error();
      // The colon makes this search for the host together with a port, as it would appear in a
      // copied URL.
      EXPECT_EQ(got.error().find("127.0.0.1:"), std::string::npos) << got.error();
    }
  }
}

}  // namespace
