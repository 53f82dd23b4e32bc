/*
 * Checks the client's built-in configuration and how a request path is turned into an asset with
 * its key, MIME type, bytes and content security policy. Most asset tests serve from a fixture
 * table and rebuild the expected policy on their own: they hash the script files read from disk
 * and splice the results into the shipped policy text. Nonces cannot be known beforehand, so they
 * are picked out of the served markup first and then looked for in the policy. The last test goes
 * through build_context instead, to cover the table and permissions that ship. File paths are
 * relative, so the working directory has to be tests/client/state.
 */
#include "src/ipc/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "common/encoding.hpp"

namespace zv::test_assets {
const zv::app_context::AssetTable& fixture_assets();  // packed from fixtures/ui by the build
}

namespace zv::app_context {
namespace {

// A file that cannot be opened marks the test as failed but does not stop it: the caller goes on
// with an empty string, so a mismatch reported later may only be a consequence of this one.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path << " (the tests run in tests/client/state)";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a source expression as a policy spells it, with the single quotes included. The digest is
// binary and may contain zero bytes, so its length `n` is passed along instead of relying on a
// terminator.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), n)) + "'";
}

// The shipped policy with sources appended to one directive.
std::string policy_with(std::string_view directive_head, const std::string& extra) {
  std::string policy(kContentSecurityPolicy);
  // The head must occur in the policy, since the position found is used unchecked. The text goes
  // in directly behind the head, so `extra` brings its own leading space: "script-src 'self'" with
  // " 'x'" becomes "script-src 'self' 'x'".
  auto at = policy.find(directive_head);
  policy.insert(at + directive_head.size(), extra);
  return policy;
}

const std::string kMainJs = "fixtures/ui/assets/main-Co64Lzsk.js";
const std::string kSpeedJs = "fixtures/ui/assets/speed-Btz7gQV0.js";

// The set puts the hashes in text order, so the expected string does not depend on which script is
// read first. A space precedes each hash, which lets the result be appended to a directive as it
// is.
std::string script_hashes() {
  std::set<std::string> sorted{sha256_source(read(kMainJs)), sha256_source(read(kSpeedJs))};
  std::string out;
  for (const auto& h : sorted) out += " " + h;
  return out;
}

TEST(AppConfig, PolicyIsTheShippedTextExactly) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost https: http://127.0.0.1:* http://localhost:*; "
            "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'");
  // Checks the length apart from the text: an edit made alike to the constant and to the literal
  // above still fails here unless it keeps 282 characters.
  EXPECT_EQ(kContentSecurityPolicy.size(), 282u);
}

TEST(AppConfig, IdentityWindowAndPluginSettings) {
  EXPECT_EQ(kIdentifier, "dev.vesmark.client");
  EXPECT_EQ(kPackage.version, (SemVer{0, 1, 13}));
  EXPECT_EQ(kPackage.program_name, "vesmark-client");
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.url, "index.html");
  EXPECT_FALSE(kMainWindow.visible) << "the UI reveals the window after booting";
  EXPECT_FALSE(kMainWindow.decorations) << "the UI draws its own title bar";
  EXPECT_EQ(kMainWindow.width, 980);
  EXPECT_EQ(kMainWindow.min_height, 640);

  auto plugins = plugin_settings();
  // Arrays compare element by element, so the order of the schemes counts as well.
  EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"], json({"zorvantel", "clash", "clashmeta"}));
  const auto& endpoints = plugins["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  // Pins the transport and the file name of the endpoint and leaves the host and path between them
  // open.
  EXPECT_TRUE(endpoints[0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(endpoints[0].get<std::string>().ends_with("/latest.json"));

  // The updater key is a minisign public-key file: a comment line and an Ed25519 key line.
  auto file = base64_decode(plugins["updater"]["pubkey"].get<std::string>());
  ASSERT_TRUE(file);
  auto nl = file->find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
  // Takes the second line without its line end. The length drops the comment line, its newline and
  // the file's last character: for "c\nK\n" the size is 4 and `nl` is 1, so substr(2, 1) gives
  // "K".
  auto key = base64_decode(file->substr(nl + 1, file->size() - nl - 2));
  ASSERT_TRUE(key);
  // A minisign public key is 2 bytes of algorithm tag, 8 of key id and 32 of Ed25519 key, together
  // 42.
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
}

TEST(AppConfig, VersionParsing) {
  EXPECT_EQ(parse_version("10.20.30"), (SemVer{10, 20, 30}));
  // Exactly three numeric parts are accepted. The list leaves parts out, empties them, adds a
  // fourth, and tries letters, a `v` prefix and a pre-release suffix.
  for (const char* bad : {"", "0.1", "0.1.", ".1.2", "1..2", "0.1.13.4", "0.1.x", "v0.1.13", "0.1.13-rc1"})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
}

TEST(Assets, LookupFallbacksAndContentTypes) {
  const auto& table = test_assets::fixture_assets();
  struct Case {
    const char* request;
    const char* key;
    const char* mime;
  };
  // The rows cover an exact file, `.html` added to the path, `index.html` inside a directory, and
  // the fallback to the main page. They also show what happens to the request before the lookup:
  // `?v=2` is cut off and `%2D` is decoded to `-`.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/nodes", "/index.html", "text/html"},  // a route of the UI, not a file
      {"/speed", "/speed.html", "text/html"},
      {"/speed/", "/speed.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/assets/main-Co64Lzsk.js", "/assets/main-Co64Lzsk.js", "text/javascript"},
      {"/assets/main%2DCo64Lzsk.js", "/assets/main-Co64Lzsk.js", "text/javascript"},
      {"/assets/main-Wlwr3qrV.css", "/assets/main-Wlwr3qrV.css", "text/css"},
      {"/favicon.png?v=2", "/favicon.png", "image/png"},
      {"/assets/logo", "/assets/logo", "image/png"},  // no extension: told by its bytes
      {"/assets/main-00000000.js", "/index.html", "text/html"},  // missing file
      {"/%FF%FE", "/index.html", "text/html"},                  // not UTF-8
      {"/../index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto asset = serve(table, c.request);
    ASSERT_TRUE(asset) << c.request << ": " << asset.error();
    EXPECT_EQ(asset->key, c.key) << c.request;
    EXPECT_EQ(asset->mime_type, c.mime) << c.request;
    // A policy must come with the HTML rows and must be absent from the others, so both sides of
    // the comparison are booleans.
    EXPECT_EQ(asset->csp.has_value(), std::string_view(c.mime) == "text/html") << c.request;
  }
  // Served bytes are the file's own bytes.
  EXPECT_EQ(serve(table, "/assets/main-Co64Lzsk.js")->bytes, read(kMainJs));
  EXPECT_EQ(serve(table, "/favicon.png")->bytes, read("fixtures/ui/favicon.png"));
}

TEST(Assets, IndexPolicyCarriesTheScriptHashesAndNoNonce) {
  auto index = serve(test_assets::fixture_assets(), "/");
  ASSERT_TRUE(index);
  // Both script hashes are expected, and otherwise the shipped text unchanged. A nonce in either
  // directive would break the equality.
  EXPECT_EQ(*index->csp, policy_with("script-src 'self'", script_hashes()));
  // The comment is copied as it is, and nothing is left of the placeholders.
  EXPECT_NE(index->bytes.find("<!-- design notes: a <style> or <script>alert(1)</script> written here is only text -->"),
            std::string::npos);
  EXPECT_EQ(index->bytes, read("fixtures/ui/index.html"));
}

TEST(Assets, EveryRequestOfANoncePageGetsItsOwnNonce) {
  const auto& table = test_assets::fixture_assets();
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto page = serve(table, "/speed");
    ASSERT_TRUE(page);
    std::smatch m;
    // The upper-case tag is deliberate in the pattern: the nonce is added to the tag as the page
    // wrote it, without changing its case.
    ASSERT_TRUE(std::regex_search(page->bytes, m, std::regex(R"re(<STYLE nonce="([0-9]+)">)re")));
    const std::string nonce = m[1];
    EXPECT_LE(nonce.size(), 20u);
    std::string expected = policy_with("script-src 'self'", script_hashes());
    // 15 is the length of 'unsafe-inline' with its quotes, so the nonce lands right behind it. The
    // keyword occurs once in the shipped policy, in style-src, so find cannot stop in another
    // directive.
    expected.insert(expected.find("'unsafe-inline'") + 15, " 'nonce-" + nonce + "'");
    EXPECT_EQ(*page->csp, expected);
    nonces.insert(nonce);
  }
  // A set drops duplicates, so a nonce reused for the second request would leave one entry.
  EXPECT_EQ(nonces.size(), 2u);
}

TEST(Assets, InlineScriptsAndRemoteScripts) {
  auto page = serve(test_assets::fixture_assets(), "/inline.html");
  ASSERT_TRUE(page);
  // The matches hold iterators into `page->bytes`, so the page must stay alive and unchanged until
  // the nonces have been read from them.
  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(page->bytes, script,
                                std::regex(R"re(<script src="https://cdn.example/lib.js" nonce="([0-9]+)">)re")));
  ASSERT_TRUE(std::regex_search(page->bytes, style, std::regex(R"re(<style nonce="([0-9]+)">)re")));
  EXPECT_NE(page->bytes.find("<script>window.boot = 1;</script>"), std::string::npos) << "inline scripts keep no nonce";
  // The order inside script-src is part of the check: first the nonce of the remote script, then
  // the hashes of the script files, then the hash of the inline script. That last one covers
  // exactly the text between the tags.
  std::string expected = policy_with("script-src 'self'", " 'nonce-" + script[1].str() + "'" + script_hashes() + " " +
                                                              sha256_source("window.boot = 1;"));
  expected.insert(expected.find("'unsafe-inline'") + 15, " 'nonce-" + style[1].str() + "'");
  EXPECT_EQ(*page->csp, expected);
}

TEST(Assets, SelfIsAddedWhereSourcesAreAdded) {
  // The third argument takes the place of the shipped policy. This one has a script-src without
  // 'self' and no style-src at all.
  auto page = serve(test_assets::fixture_assets(), "/speed.html", "default-src 'none'; script-src https:");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->bytes, m, std::regex(R"re(nonce="([0-9]+)")re")));
  // script-src gets 'self' in front of its existing source, style-src is created at the end with
  // 'self' and the nonce, and default-src keeps its 'none'.
  EXPECT_EQ(*page->csp, "default-src 'none'; script-src 'self' https:" + script_hashes() + "; style-src 'self' 'nonce-" +
                            m[1].str() + "'");
}

TEST(Assets, ShippedTableServesThePage) {
  auto context = build_context();
  auto index = context.serve("/");
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->key, "/index.html");
  EXPECT_EQ(index->mime_type, "text/html");
  ASSERT_TRUE(index->csp);
  // Only the tail is compared. The script-src and style-src before it carry hashes and nonces that
  // depend on the shipped pages.
  EXPECT_TRUE(index->csp->ends_with("; img-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost https: "
                                    "http://127.0.0.1:* http://localhost:*; object-src 'none'; base-uri 'none'; "
                                    "form-action 'none'; frame-src 'none'; frame-ancestors 'none'"));
  EXPECT_EQ(context.serve("/nodes")->key, "/index.html");
  EXPECT_TRUE(context.authority.check("connect", {"main", "main", true}));
}

}  // namespace
}  // namespace zv::app_context
