// Remote providers: request checks, the cache key and freshness rule, the size limit, and MRS decoding
// through a core stand-in.
#include "src/subscriptions/provider_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include "common/files.hpp"
#include "fake_tools.hpp"
#include "src/state/digest.hpp"
#include "test_server.hpp"

namespace {

using subs_test::Reply;
using subs_test::TestCa;
using subs_test::TestServer;
using Headers = std::map<std::string, std::string>;

// A negative offset makes the file look older, a positive one puts its time in the future. The
// helper returns void because ASSERT_EQ needs that, and a failure there leaves the helper but not
// the calling test.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds_from_now) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The first entry is the access time, left at now; the second is the modification time, the one
  // shifted.
  struct timespec times[2] = {now, now};
  times[1].tv_sec += seconds_from_now;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ProviderCache : public ::testing::Test {
 protected:
  // Each request that reaches this route raises the number in the body, so the text shows whether
  // an answer was downloaded or came from the cache: a repeated number means no new request was
  // made.
  void SetUp() override {
    https.route("/list", [this](const subs_test::Seen&) {
      return Reply{200, {}, "version " + std::to_string(++served)};
    });
  }

  zv::Result<std::string> fetch(const std::string& path, std::uint64_t max_age, bool force, Headers headers = {}) {
    return provider_cache::fetch_bytes(cache, https.base() + path, headers, max_age, force, trust);
  }
  // Pass the same headers as in the fetch, since they are part of the key and other headers lead
  // to another file.
  std::filesystem::path file_for(const std::string& path, const Headers& headers = {}) {
    return cache / (provider_cache::cache_key(https.base() + path, headers) + ".source");
  }

  zv::TempDir tmp{"subs-prov"};
  // The fixture does not create this directory, so the first fetch has to.
  std::filesystem::path cache = tmp.path() / "config" / "subscription-providers";
  TestCa ca{tmp.path()};
  TestServer https{&ca};
  http_fetch::Trust trust{ca.ca_file()};
  std::atomic<int> served{0};
};

TEST_F(ProviderCache, KeyIsTheDigestOfUrlAndHeaders) {
  // The digest is taken over compact JSON holding the URL and the headers. The map sorts the
  // names, so A comes before B although B is given first. Quote and newline are escaped, while the
  // non-ASCII letter stays as raw UTF-8. Changing any of this would orphan the files already
  // cached.
  EXPECT_EQ(provider_cache::cache_key("https://x.example/a", {{"B", "2"}, {"A", "\"\xC3\xA9\n"}}),
            digest::sha256_hex("[\"https://x.example/a\",{\"A\":\"\\\"\xC3\xA9\\n\",\"B\":\"2\"}]"));
  EXPECT_EQ(provider_cache::cache_key("https://x.example/a", {}), digest::sha256_hex("[\"https://x.example/a\",{}]"));
}

TEST_F(ProviderCache, FreshnessFollowsMaxAge) {
  ASSERT_EQ(*fetch("/list", 3600, false), "version 1");
  const auto file = file_for("/list");
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_EQ(*fetch("/list", 3600, false), "version 1");
  // A copy is fresh while its age is below the maximum: 3599 seconds still gives version 1, and
  // 3600 triggers the download of version 2.
  set_mtime(file, -3599);
  EXPECT_EQ(*fetch("/list", 3600, false), "version 1");
  set_mtime(file, -3600);
  EXPECT_EQ(*fetch("/list", 3600, false), "version 2");
  // maxAge 0 never expires unless forced.
  set_mtime(file, -400 * 86400);
  EXPECT_EQ(*fetch("/list", 0, false), "version 2");
  EXPECT_EQ(*fetch("/list", 0, true), "version 3");
  // A modification time in the future is not trusted.
  set_mtime(file, 3600);
  // Even a maximum age of 0, which accepted a copy 400 days old above, does not accept this one,
  // so the file is downloaded again.
  EXPECT_EQ(*fetch("/list", 0, false), "version 4");
}

TEST_F(ProviderCache, FreshCopyServedWithoutTheServerStaleOneNot) {
  std::string base;
  std::filesystem::path file;
  {
    TestServer once(&ca);
    once.route("/p", Reply{200, {}, "cached"});
    base = once.base();
    ASSERT_EQ(*provider_cache::fetch_bytes(cache, base + "/p", {}, 60, false, trust), "cached");
    file = cache / (provider_cache::cache_key(base + "/p", {}) + ".source");
  }
  // The server is gone by now, so this answer can come from nothing but the file.
  EXPECT_EQ(*provider_cache::fetch_bytes(cache, base + "/p", {}, 60, false, trust), "cached");
  // At an age equal to the maximum the copy is stale and a download is tried. Its failure is
  // reported instead of falling back to the old copy, yet the file keeps its content.
  set_mtime(file, -60);
  auto stale = provider_cache::fetch_bytes(cache, base + "/p", {}, 60, false, trust);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().rfind(R"({"key":"native.subscriptionFetchFailed")", 0), 0u) << stale.error();
  EXPECT_EQ(test_support::slurp(file), "cached") << "a failed download changed the cache";
}

TEST_F(ProviderCache, RequestChecks) {
  Headers many;
  // Exactly 32 headers and a maximum age of 604800 seconds, seven days, are both accepted. A 33rd
  // header or one more second is refused with the URL error key.
  for (int i = 0; i < 32; ++i) many["X-H" + std::to_string(i)] = "v";
  EXPECT_TRUE(fetch("/list", 604800, false, many));
  many["X-H32"] = "v";
  EXPECT_EQ(fetch("/list", 0, false, many).error(), "native.subscriptionUrlInvalid");
  EXPECT_EQ(fetch("/list", 604801, false).error(), "native.subscriptionUrlInvalid");
  // The flag says whether the header is accepted. Reserved names are matched in any letter case, a
  // value may have up to 8192 bytes, and a tab or UTF-8 text is allowed in it while newline and 7F
  // are not.
  const std::pair<Headers, bool> cases[] = {
      {{{"Content-Length", "1"}}, false}, {{{"content-LENGTH", "1"}}, false}, {{{"Host", "x"}}, false},
      {{{"Transfer-Encoding", "x"}}, false}, {{{"Connection", "x"}}, false}, {{{"bad name", "x"}}, false},
      {{{"", "x"}}, false}, {{{"X-V", std::string(8192, 'v')}}, true}, {{{"X-V", std::string(8193, 'v')}}, false},
      {{{"X-V", "a\tb"}}, true}, {{{"X-V", "a\nb"}}, false}, {{{"X-V", "a\x7F"}}, false},
      {{{"X-V", "caf\xC3\xA9"}}, true},
  };
  for (const auto& [headers, ok] : cases) {
    auto got = fetch("/list", 0, true, headers);
    EXPECT_EQ(got.ok(), ok) << headers.begin()->first << ": " << (got ? "" : got.error());
    if (!ok) {
      EXPECT_EQ(got.error(), "native.subscriptionUrlInvalid");
    }
  }
  EXPECT_EQ(provider_cache::fetch_bytes(cache, "ftp://127.0.0.1/x", {}, 0, false, trust).error(),
            "native.subscriptionUrlInvalid");
  // Differently cased duplicates collapse into one request header: the one sorting last wins.
  ASSERT_TRUE(fetch("/list", 0, true, {{"X-Dup", "upper"}, {"x-dup", "lower"}}));
  // Upper-case letters sort before lower-case ones in the map, so X-Dup comes first and the value
  // of x-dup remains.
  EXPECT_EQ(https.seen().back().headers["x-dup"], "lower");
}

TEST_F(ProviderCache, HeadersChooseTheCacheFileFormatDoesNot) {
  ASSERT_EQ(*fetch("/list", 0, false), "version 1");
  ASSERT_EQ(*fetch("/list", 0, false, {{"X-Token", "a"}}), "version 2");
  EXPECT_NE(file_for("/list"), file_for("/list", {{"X-Token", "a"}}));
  EXPECT_TRUE(std::filesystem::exists(file_for("/list", {{"X-Token", "a"}})));
  // The two requests differ in format alone. Both get version 1, the copy stored without headers,
  // so the format is not part of the key. The locator that fails shows that neither needs the
  // core.
  provider_cache::ProviderRequest text{https.base() + "/list", {}, 0, false, std::string("yaml"), {}, {}};
  provider_cache::ProviderRequest plain{https.base() + "/list", {}, 0, false, {}, {}, {}};
  auto no_core = [] { return zv::Result<std::filesystem::path>(zv::fail("no core here")); };
  EXPECT_EQ(*provider_cache::provider_text(cache, text, no_core, trust), "version 1");
  EXPECT_EQ(*provider_cache::provider_text(cache, plain, no_core, trust), "version 1");
}

TEST_F(ProviderCache, SizeLimitAndUtf8) {
  https.route("/thousand", Reply{200, {}, std::string(1000, 'x')});
  https.route("/latin1", Reply{200, {}, "caf\xE9"});
  auto no_core = [] { return zv::Result<std::filesystem::path>(zv::fail("no core here")); };
  provider_cache::ProviderRequest request{https.base() + "/thousand", {}, 0, true, {}, {}, 999};
  EXPECT_EQ(provider_cache::provider_text(cache, request, no_core, trust).error(), "error.subscriptionTooLarge");
  // A limit of 0 does not mean an empty body: the same 1000 bytes that exceeded 999 now pass. The
  // limit is inclusive, as the next step with 1000 shows.
  request.size_limit = 0;
  EXPECT_EQ(provider_cache::provider_text(cache, request, no_core, trust)->size(), 1000u);
  request.size_limit = 1000;
  EXPECT_TRUE(provider_cache::provider_text(cache, request, no_core, trust));
  request.url = https.base() + "/latin1";
  EXPECT_EQ(provider_cache::provider_text(cache, request, no_core, trust).error(), "native.subscriptionNotUtf8");
}

TEST_F(ProviderCache, MrsDecodedByTheCore) {
  const auto tmpdir = tmp.path() / "tmp";
  // From here on the input files of the core runs land in a directory of their own, where
  // leftovers can be counted at the end.
  subs_test::ScopedTmpdir scoped(tmpdir);
  // The length of 15 takes in the literal's closing zero byte, so the cached file is also checked
  // to keep a zero byte intact.
  const std::string mrs("\x28\xB5\x2F\xFD mrs bytes", 15);
  https.route("/rules.mrs", Reply{200, {}, mrs});
  const auto runs = tmp.path() / "runs.log";
  // The stand-in checks that it got the undecoded file and prints what decode-mrs prints.
  auto core = subs_test::write_script(tmp.path(), "vesmark-core",
                                      "echo \"$1 $2 $(stat -c %a \"$3\")\" >> " + runs.string() +
                                          "\n"
                                          "case \"$(cat \"$3\")\" in *'mrs bytes') ;; *) exit 3 ;; esac\n"
                                          "printf '{\"behavior\":\"domain\",\"payload\":[\"+.example.com\"]}\\n'\n");
  auto locate = [core] { return zv::Result<std::filesystem::path>(core); };
  provider_cache::ProviderRequest request{https.base() + "/rules.mrs", {}, 0, false, std::string("mrs"),
                                          std::string("domain"), {}};
  auto got = provider_cache::provider_text(cache, request, locate, trust);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "{\"behavior\":\"domain\",\"payload\":[\"+.example.com\"]}\n");
  EXPECT_EQ(test_support::slurp(file_for("/rules.mrs")), mrs) << "the cache keeps the undecoded file";
  EXPECT_EQ(subs_test::lines_of(runs), std::vector<std::string>{"decode-mrs -c 600"});

  request.behavior = "ipcidr";
  EXPECT_EQ(provider_cache::provider_text(cache, request, locate, trust).error(), "native.subscriptionConvertFailed");
  request.behavior = "classical";
  EXPECT_EQ(provider_cache::provider_text(cache, request, locate, trust).error(), "native.subscriptionConvertFailed");
  EXPECT_EQ(subs_test::lines_of(runs).size(), 2u) << "classical must be refused before the core runs";
  // Nothing may be left behind, even after the run whose output was refused.
  EXPECT_TRUE(subs_test::sidecar_temp_files(tmpdir).empty());

  // This script exits normally but prints no JSON, which has an error key of its own, apart from a
  // failed conversion.
  auto broken = subs_test::write_script(tmp.path(), "broken-core", "echo 'not json'\n");
  request.behavior = "domain";
  EXPECT_EQ(provider_cache::provider_text(cache, request, [broken] { return zv::Result<std::filesystem::path>(broken); },
                                          trust)
                .error(),
            "native.converterOutputInvalid");
  // When the core cannot be located, the locator's own error is passed on unchanged.
  EXPECT_EQ(provider_cache::provider_text(cache, request, [] {
              return zv::Result<std::filesystem::path>(zv::fail("native.sidecarMissing"));
            }, trust).error(),
            "native.sidecarMissing");
}

}  // namespace
