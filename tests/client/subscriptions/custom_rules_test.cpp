// Custom rule-set import: format detection with a core stand-in, the file dialog and URL paths, the
// source copy, and download errors that do not name the URL.
#include "src/subscriptions/custom_rules.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/files.hpp"
#include "fake_tools.hpp"
#include "src/state/digest.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using subs_test::Reply;
using subs_test::TestCa;
using subs_test::TestServer;

struct Dirs : AppDirs {
  fs::path dir;
  zv::Result<fs::path> config_dir() const override { return dir; }
};

// Answers each dialog with the next scripted answer on a thread of its own, as the desktop loop would.
struct ScriptedDialog : FileDialog {
  std::vector<std::optional<Answer>> answers;  // none: drop the callback unanswered
  std::vector<Filter> shown;
  // The number of dialogs shown so far picks the answer, and at() throws if a test opens more
  // dialogs than it scripted. The thread owns copies of the answer and the callback, so it does
  // not depend on this object. Without an answer, the callback is destroyed uncalled when the
  // thread ends.
  void pick_file(const Filter& filter, std::function<void(Answer)> done) override {
    shown.push_back(filter);
    auto answer = answers.at(shown.size() - 1);
    std::thread([answer, done = std::move(done)]() mutable {
      if (answer) done(*answer);
    }).detach();
  }
};

// Runs the import with a shell script in place of the core, a scripted dialog and local servers.
class CustomRules : public ::testing::Test {
 protected:
  // The script logs each run as its subcommand, its second argument and the mode of the input
  // file, which is its third argument. Its check branch also copies the configuration to
  // checked.json, where FormatDetection reads it.
  void SetUp() override {
    dirs.dir = tmp.path() / "config";
    // import-rule-set refuses what has no "{" (and is not SRS); the check refuses rules naming
    // "uncompilable"; decode-mrs prints a fixed document.
    core = subs_test::write_script(
        tmp.path(), "vesmark-core",
        "echo \"$1 $2 $(stat -c %a \"$3\")\" >> " + runs.string() +
            "\n"
            "case \"$1\" in\n"
            "import-rule-set)\n"
            "  if [ \"$(head -c 3 \"$3\")\" = SRS ]; then printf '{\"version\":3,\"rules\":[{\"domain\":[\"srs.example\"]}]}'; exit 0; fi\n"
            "  grep -q '{' \"$3\" || exit 1\n"
            "  grep -q broken \"$3\" && exit 1\n"
            "  if grep -q uncompilable \"$3\"; then printf '{\"rules\":[{\"domain\":[\"uncompilable\"]}]}'; exit 0; fi\n"
            "  printf '{\"version\":3,\"rules\":[{\"domain_suffix\":[\"json.example\"]}]}' ;;\n"
            "decode-mrs) printf '{\"behavior\":\"domain\",\"payload\":[\"+.mrs.example\"]}' ;;\n"
            "check) cat \"$3\" > " + (tmp.path() / "checked.json").string() + "; ! grep -q uncompilable \"$3\" ;;\n"
            "*) exit 9 ;;\n"
            "esac\n");
    tools.locate_core = [this] { return zv::Result<fs::path>(core); };
    // Trusts the test's own certificate authority, so that downloads from the local HTTPS servers
    // pass verification.
    tools.trust = {ca.ca_file()};
  }
  // Runs after every test, so imports that fail half-way must clean up their temporary files too.
  void TearDown() override { EXPECT_TRUE(subs_test::sidecar_temp_files(tmpdir).empty()) << "temporary file left"; }

  std::string read(const std::string& bytes) {
    auto got = custom_rules::read_source(core, bytes);
    return got ? got->dump() : got.error();
  }
  // Keeps the first word of each log line. The list is empty if the core was not run at all.
  std::vector<std::string> subcommands() {
    std::vector<std::string> out;
    for (const auto& line : subs_test::lines_of(runs)) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }

  // Later members are built from this directory, so it stays first. TMPDIR is redirected by
  // `scoped` so that TearDown can look for leftovers in a directory of the test's own.
  zv::TempDir tmp{"subs-rules"};
  fs::path tmpdir = tmp.path() / "tmp";
  subs_test::ScopedTmpdir scoped{tmpdir};
  fs::path runs = tmp.path() / "runs";
  fs::path core;
  TestCa ca{tmp.path()};
  Dirs dirs;
  Guarded<Core> state;
  ScriptedDialog dialog;
  custom_rules::Tools tools;
};

TEST_F(CustomRules, FormatDetection) {
  const std::string srs_rules = R"({"rules":[{"domain":["srs.example"]}]})";
  // The script's output also has a version; the answer keeps just the rules.
  const std::string json_rules = R"({"rules":[{"domain_suffix":["json.example"]}]})";
  struct Case {
    std::string bytes;
    std::string answer;
  };
  // The first bytes decide for SRS and mrs. Other input must be UTF-8 and is trimmed, including
  // repeated byte order marks and Unicode spaces. A JSON object goes to the core, also behind a
  // leading comment, unless it has a payload; arrays, payload lists and plain lines come back as
  // text. Trimmed text may have 1572864 bytes and not one more, while the input as a whole may
  // have 8388608. Empty input gets the same error key as input that is too large.
  const Case cases[] = {
      {"", "customRules.tooLarge"},
      {"SRS\x01\x02binary", srs_rules},
      {std::string("\x28\xB5\x2F\xFD", 4) + "mrs", R"({"text":"{\"behavior\":\"domain\",\"payload\":[\"+.mrs.example\"]}"})"},
      {R"(["a.example","b.example"])", R"({"text":"[\"a.example\",\"b.example\"]"})"},
      {"payload:\n  - DOMAIN,a.example\n", R"({"text":"payload:\n  - DOMAIN,a.example"})"},
      {R"({"payload":["DOMAIN,a.example"]})", R"({"text":"{\"payload\":[\"DOMAIN,a.example\"]}"})"},
      {R"({"version":3,"rules":[{"domain":["x"]}]})", json_rules},
      {"// my list\nexample.com\n", R"({"text":"// my list\nexample.com"})"},
      {"/* engine rules */ {\"version\":3}", json_rules},
      {"\xEF\xBB\xBF\xEF\xBB\xBF \t\xC2\xA0" "example.com\n\xE3\x80\x80", R"({"text":"example.com"})"},
      {"caf\xE9", "customRules.invalidFile"},
      {"{\"rules\":[\"uncompilable\"]}", "customRules.invalidFile"},
      {"{ broken", "customRules.invalidFile"},
      {std::string(1572864, 'a'), "{\"text\":\"" + std::string(1572864, 'a') + "\"}"},
      {"  " + std::string(1572865, 'a') + "  ", "customRules.tooLarge"},
      {std::string(8388609, ' '), "customRules.tooLarge"},
  };
  // Some cases are megabytes long, so a failure message shows just the first 40 bytes.
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.answer) << c.bytes.substr(0, 40);
  // The check configuration wraps the decoded rules in one inline rule set.
  EXPECT_EQ(read(R"({"version":3})"), json_rules);
  // Each check run overwrites checked.json, so this depends on the read just above being the
  // latest one.
  EXPECT_EQ(test_support::slurp(tmp.path() / "checked.json"),
            R"({"inbounds":[],"log":{"disabled":true},"outbounds":[{"tag":"direct","type":"direct"}],)"
            R"("route":{"final":"direct","rule_set":[{"rules":[{"domain_suffix":["json.example"]}],)"
            R"("tag":"import-check","type":"inline"}],"rules":[{"outbound":"direct","rule_set":["import-check"]}]}})");
  // The last three characters of a log line are the file mode: the files handed to the core are
  // readable by the owner alone.
  for (const auto& line : subs_test::lines_of(runs)) EXPECT_EQ(line.substr(line.size() - 3), "600") << line;
}

TEST_F(CustomRules, OversizedMrsNeverReachesTheCore) {
  std::string mrs("\x28\xB5\x2F\xFD", 4);
  // Growing the string keeps the four leading bytes that mark the format. The size is 2 MiB plus
  // one byte; the empty log below shows that the core was not started. Exactly 2 MiB is then
  // accepted.
  mrs.resize(2097153, 'm');
  EXPECT_EQ(read(mrs), "customRules.tooLarge");
  EXPECT_TRUE(subcommands().empty());
  mrs.resize(2097152);
  EXPECT_NE(read(mrs).find("\"text\""), std::string::npos);
}

TEST_F(CustomRules, UrlCheck) {
  // User names, fragments, other schemes and addresses without a scheme are refused in both modes.
  // The second argument of http_url changes the result for plain http alone.
  const std::tuple<const char*, bool, bool> cases[] = {
      // url, accepted with http allowed, accepted https only
      {"https://rules.example/list.txt", true, true},
      {"http://rules.example/list.txt", true, false},
      {"https://user@rules.example/x", false, false},
      {"https://user:pw@rules.example/x", false, false},
      {"https://rules.example/x#part", false, false},
      {"ftp://rules.example/x", false, false},
      {"rules.example/x", false, false},
  };
  for (const auto& [url, http_ok, https_ok] : cases) {
    auto lax = custom_rules::http_url(url, false);
    EXPECT_EQ(lax ? "ok" : lax.error(), http_ok ? "ok" : "customRules.invalidUrl") << url;
    auto strict = custom_rules::http_url(url, true);
    EXPECT_EQ(strict ? "ok" : strict.error(), https_ok ? "ok" : "customRules.invalidUrl") << url;
  }
}

TEST_F(CustomRules, ImportFromAPickedFileKeepsACopy) {
  const auto file = tmp.path() / "my rules.json";
  const std::string content = R"({"version":3,"rules":[]})";
  test_support::spit(file, content);
  // Used up in order by the four imports below: a picked file, a cancelled dialog, a callback that
  // is dropped, and an error from the dialog.
  dialog.answers = {FileDialog::Answer(std::optional<fs::path>(file)), FileDialog::Answer(std::optional<fs::path>()),
                    std::nullopt, FileDialog::Answer(zv::fail("picked entry is not a local path"))};

  auto got = custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools);
  ASSERT_TRUE(got) << got.error();
  // The copy is named after the SHA-256 of the raw file, so the digest in the answer is also the
  // way to find it. The source is the bare file name without its directory.
  const std::string sum = digest::sha256_hex(content);
  EXPECT_EQ(got->dump(), R"({"source":"my rules.json","size":)" + std::to_string(content.size()) +
                             R"(,"digest":")" + sum + R"(","rules":[{"domain_suffix":["json.example"]}]})");
  EXPECT_EQ(test_support::slurp(dirs.dir / "custom-rule-sources" / sum), content);
  EXPECT_EQ(test_support::mode_of(dirs.dir / "custom-rule-sources" / sum), 0600u);
  ASSERT_EQ(dialog.shown.size(), 1u);
  EXPECT_EQ(dialog.shown[0].name, "Rule sets");
  EXPECT_EQ(dialog.shown[0].extensions,
            (std::vector<std::string>{"srs", "json", "jsonc", "yaml", "yml", "txt", "list", "mrs"}));

  // Cancelling is a success with JSON null; a lost answer is an error, so the import does not wait
  // forever.
  auto cancelled = custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools));  // lost answer
  EXPECT_EQ(custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools).error(),
            "picked entry is not a local path");
}

TEST_F(CustomRules, FileSizeLimitAndFailedDecodingWritesNothing) {
  // Exactly 8 MiB is allowed. It is all spaces, so it trims to an empty text and also passes the
  // smaller limit for text.
  const auto exact = tmp.path() / "exact.txt";
  test_support::spit(exact, std::string(8388608, ' '));
  const auto over = tmp.path() / "over.txt";
  test_support::spit(over, std::string(8388609, ' '));
  const auto bad = tmp.path() / "bad.json";
  test_support::spit(bad, "{ broken");
  const auto empty = tmp.path() / "empty.txt";
  test_support::spit(empty, "");
  for (const auto& path : {exact, over, bad, empty})
    dialog.answers.push_back(FileDialog::Answer(std::optional<fs::path>(path)));
  auto got = custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["text"], "");
  EXPECT_EQ(custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools).error(),
            "customRules.tooLarge");
  // Removes the copy made by the first import, so that the final check proves that the two failing
  // imports after this line wrote nothing.
  fs::remove_all(dirs.dir / "custom-rule-sources");
  EXPECT_EQ(custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools).error(),
            "customRules.invalidFile");
  EXPECT_EQ(custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, false, tools).error(),
            "customRules.tooLarge");
  EXPECT_FALSE(fs::exists(dirs.dir / "custom-rule-sources"));
}

TEST_F(CustomRules, ImportFromUrl) {
  TestServer https(&ca);
  TestServer plain;
  const std::string text = "DOMAIN-SUFFIX,example.com\n";
  https.route("/rules.list", Reply{200, {}, text});
  // Redirects from https to plain http, which a custom rule import follows.
  https.route("/moved", Reply{302, {{"Location", plain.base() + "/rules.list"}}, ""});
  plain.route("/rules.list", Reply{200, {}, text});
  for (const std::string& url : {https.base() + "/rules.list?token=t0k", https.base() + "/moved",
                                plain.base() + "/rules.list"}) {
    auto got = custom_rules::import_custom_rules(state, dirs, dialog, url, false, tools);
    ASSERT_TRUE(got) << url << ": " << got.error();
    // The source is the URL as it was given, with its query and without regard to redirects. The
    // digest covers the downloaded bytes including the final newline, which the text has lost.
    EXPECT_EQ((*got)["source"], url);
    EXPECT_EQ((*got)["text"], "DOMAIN-SUFFIX,example.com");
    EXPECT_EQ((*got)["digest"], digest::sha256_hex(text));
  }
  // With a URL given, the dialog is not opened.
  EXPECT_TRUE(dialog.shown.empty());
  EXPECT_EQ(custom_rules::import_custom_rules(state, dirs, dialog, https.base() + "/x#frag", false, tools).error(),
            "customRules.invalidUrl");
}

TEST_F(CustomRules, DownloadErrorsDoNotNameTheUrl) {
  TestServer https(&ca);
  https.route("/gone", Reply{410, {}, ""});
  https.route("/broken", Reply{500, {}, ""});
  std::string closed;
  {
    // The server is gone at the end of this block, so its address refuses connections. That
    // error's wording is not fixed, so its expected text is empty and just the two URL checks
    // apply to it.
    TestServer gone(&ca);
    closed = gone.base();
  }
  const std::pair<std::string, std::string> cases[] = {
      {https.base() + "/missing?token=s3cr3t", "HTTP status client error (404 Not Found)"},
      {https.base() + "/gone?token=s3cr3t", "HTTP status client error (410 Gone)"},
      {https.base() + "/broken?token=s3cr3t", "HTTP status server error (500 Internal Server Error)"},
      {closed + "/x?token=s3cr3t", ""},
  };
  for (const auto& [url, expected] : cases) {
    auto got = custom_rules::import_custom_rules(state, dirs, dialog, url, false, tools);
    ASSERT_FALSE(got) << url;
    if (!expected.empty()) {
      EXPECT_EQ(got.error(), expected);
    }
    EXPECT_EQ(got.error().find("s3cr3t"), std::string::npos) << got.error();
    // The URL up to the question mark must be missing as well, not just the token in the query.
    EXPECT_EQ(got.error().find(url.substr(0, url.find('?'))), std::string::npos) << got.error();
  }
}

TEST_F(CustomRules, ProxyAndLockRules) {
  TestServer proxy;  // stands in for the local proxy of a running core
  // A client sends a proxy the full URL as the request target, so the route is registered under
  // the whole URL. Finding it in seen() proves that the download went through the proxy.
  const std::string target = "http://127.0.0.2:9/rules.txt";
  proxy.route(target, Reply{200, {}, "via.example"});
  // The phase is not Connected yet, so there is no local proxy to use, and the import refuses
  // instead of downloading directly.
  EXPECT_EQ(custom_rules::import_custom_rules(state, dirs, dialog, target, true, tools).error(),
            "customRules.proxyRequired");
  {
    // The block releases the lock before the import below needs it.
    auto core = state.lock();
    core->phase = connection::Phase::Connected;
    core->network_settings.proxy_port = proxy.port();
  }
  auto got = custom_rules::import_custom_rules(state, dirs, dialog, target, true, tools);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["text"], "via.example");
  EXPECT_EQ(proxy.seen().at(0).target, target);

  // viaProxy without a URL opens the dialog as usual, whatever the phase.
  state.lock()->phase = connection::Phase::Idle;
  dialog.answers = {FileDialog::Answer(std::optional<fs::path>())};
  EXPECT_TRUE(custom_rules::import_custom_rules(state, dirs, dialog, std::nullopt, true, tools)->is_null());

  // A connect in progress holds the lock on another thread: the import gives up at once.
  std::promise<void> locked, release;
  // The first promise makes sure the lock is held before the import starts. The second is
  // fulfilled only after the import has returned, so an import that waited for the lock would hang
  // the test. The download does not use the proxy, yet the busy lock still refuses it.
  std::thread connect([&] {
    auto held = state.lock();
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_EQ(custom_rules::import_custom_rules(state, dirs, dialog, target, false, tools).error(),
            "native.connectionBusy");
  release.set_value();
  connect.join();
}

}  // namespace
