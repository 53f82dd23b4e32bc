// The update check and installation against a loopback HTTPS server with a certificate authority and
// an Ed25519 key pair made in the test, signatures in minisign's format: a well-signed update is offered
// and installed into a temporary prefix; a manifest or artifact with a missing, foreign or wrong
// signature is refused with its message and nothing is written.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "common/encoding.hpp"
#include "common/process.hpp"
#include "src/desktop/app_update.hpp"
#include "tests/client/desktop/update_signer.hpp"
#include "tests/client/subscriptions/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_test::Signer;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : "=" + slurp(e.path())));
  std::sort(out.begin(), out.end());
  return out;
}

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zv-update-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "build/bin");
    fs::create_directories(dir_ / "build/share/zorvantel");
    std::ofstream(dir_ / "build/bin/vesmark-client") << "the new client";
    std::ofstream(dir_ / "build/share/zorvantel/NOTES") << "0.9.0";
    auto packed = zv::run_command({"tar", "-czf", (dir_ / "update.tar.gz").string(), "-C", (dir_ / "build").string(), "bin", "share"}, 60s);
    ASSERT_TRUE(packed && packed->status.success());
    artifact_ = slurp(dir_ / "update.tar.gz");
    ca_ = std::make_unique<subs_test::TestCa>(dir_);
    server_ = std::make_unique<subs_test::TestServer>(ca_.get());
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());

    settings_.endpoints = {base_ + "/good/latest.json"};
    settings_.pubkey = ours_.public_key();
    settings_.current_version = "0.5.0";
    settings_.target = "linux-x86_64";
    settings_.install_prefix = dir_ / "prefix";
    settings_.ca_file = ca_->ca_file();

    server_->route("/dl/zorvantel_0.9.0_amd64.tar.gz", subs_test::Reply{200, {}, artifact_});
    publish("/good", "0.9.0", ours_.sign(artifact_));
    publish("/old", "0.4.9", ours_.sign(artifact_));
    publish("/bad-artifact", "0.9.0", ours_.sign(artifact_ + "x"));
    publish("/unsigned-artifact", "0.9.0", "");
    publish("/legacy", "0.9.0", ours_.sign(artifact_, "Ed"));
    publish("/foreign", "0.9.0", ours_.sign(artifact_), &theirs_);
    publish("/no-manifest-signature", "0.9.0", ours_.sign(artifact_), nullptr, false);
    std::string manifest = manifest_text("0.9.0", ours_.sign(artifact_));
    server_->route("/tampered/latest.json", subs_test::Reply{200, {}, manifest});
    server_->route("/tampered/latest.json.minisig",
                   subs_test::Reply{200, {}, ours_.sign(manifest_text("0.8.0", ours_.sign(artifact_)))});
    initial_ = names();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string manifest_text(const std::string& version, const std::string& artifact_signature) {
    zv::json m = {{"version", version},
                  {"notes", "Faster connects"},
                  {"pub_date", "2026-12-01T00:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", base_ + "/dl/zorvantel_0.9.0_amd64.tar.gz"},
                      {"signature", artifact_signature.empty() ? "" : zv::base64_encode(artifact_signature)}}}}}};
    return m.dump();
  }
  void publish(const std::string& at, const std::string& version, const std::string& artifact_signature,
               const Signer* manifest_signer = nullptr, bool signed_manifest = true) {
    std::string manifest = manifest_text(version, artifact_signature);
    server_->route(at + "/latest.json", subs_test::Reply{200, {}, manifest});
    if (signed_manifest)
      server_->route(at + "/latest.json.minisig",
                     subs_test::Reply{200, {}, (manifest_signer ? *manifest_signer : ours_).sign(manifest)});
  }
  zv::Result<zv::ordered_json> check(const std::string& endpoint, const std::string& base = "", bool via_proxy = false) {
    return app_update::check_app_update(core_, settings_, resources_, endpoint, base, via_proxy);
  }

  fs::path dir_;
  std::vector<std::string> initial_;
  std::string artifact_;
  Signer ours_{"\x01\x02\x03\x04\x05\x06\x07\x08"};
  Signer theirs_{"\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"};
  std::unique_ptr<subs_test::TestCa> ca_;
  std::unique_ptr<subs_test::TestServer> server_;
  std::string base_;
  app_update::Settings settings_;
  app_update::Resources resources_;
  Guarded<Core> core_;
};

TEST_F(Updates, AWellSignedUpdateIsOfferedAndInstalledIntoThePrefix) {
  for (const std::string endpoint : {"", "/legacy/latest.json"}) {  // the configured endpoint, then one given
    auto offer = check(endpoint.empty() ? "  " : base_ + endpoint);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->is_object()) << offer->dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : offer->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"body", "currentVersion", "rawJson", "rid", "version"}));
    EXPECT_EQ((*offer)["body"], "Faster connects");
    EXPECT_EQ((*offer)["currentVersion"], "0.5.0");
    EXPECT_EQ((*offer)["version"], "0.9.0");
    EXPECT_EQ((*offer)["rawJson"]["pub_date"], "2026-12-01T00:00:00Z");
    auto record = resources_.get((*offer)["rid"].get<std::uint32_t>());
    ASSERT_TRUE(record);
    // Progress comes in pieces as the body arrives, each with the length the server announced.
    std::uint64_t seen = 0;
    std::vector<std::optional<std::uint64_t>> announced;
    auto bytes = app_update::download(settings_, *record, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      seen += chunk;
      announced.push_back(total);
    });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(seen, artifact_.size());
    ASSERT_FALSE(announced.empty());
    for (const auto& total : announced) EXPECT_EQ(total, std::optional<std::uint64_t>(artifact_.size()));
    fs::remove_all(settings_.install_prefix);
    ASSERT_TRUE(app_update::install(settings_, *bytes));
    EXPECT_EQ(tree(settings_.install_prefix),
              (std::vector<std::string>{"bin/", "bin/vesmark-client=the new client", "share/", "share/zorvantel/",
                                        "share/zorvantel/NOTES=0.9.0"}));
    // No staging directory is left beside the prefix.
    auto after = initial_;
    after.push_back("prefix");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(names(), after);
  }
}

// An update that cannot be placed whole leaves the installation as it was: here the new NOTES file meets
// a folder of that name after the client has already been replaced.
TEST_F(Updates, AnInstallThatFailsPartwayPutsBackWhatItReplaced) {
  const fs::path prefix = settings_.install_prefix;
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/zorvantel/NOTES");
  std::ofstream(prefix / "bin/vesmark-client") << "the old client";
  std::ofstream(prefix / "share/zorvantel/NOTES/keep") << "user data";
  const auto before = tree(prefix);
  auto installed = app_update::install(settings_, artifact_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the update could not be installed: Is a directory");
  EXPECT_EQ(tree(prefix), before);
  auto after = initial_;
  after.push_back("prefix");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(names(), after);
}

TEST_F(Updates, MissingForeignAndWrongSignaturesAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string endpoint;
    std::string check_error;     // empty: the check offers the update
    std::string download_error;  // for offered updates
  } cases[] = {
      {"/no-manifest-signature", "the update manifest has no signature: the update server answered with status 404", ""},
      {"/tampered", "the update manifest was refused: the update signature does not match", ""},
      {"/foreign", "the update manifest was refused: the update was signed with another key", ""},
      {"/unsigned-artifact", "the update has no signature", ""},
      {"/bad-artifact", "", "the downloaded update was refused: the update signature does not match"},
  };
  for (const auto& c : cases) {
    auto offer = check(base_ + c.endpoint + "/latest.json");
    if (!c.check_error.empty()) {
      ASSERT_FALSE(offer) << c.endpoint;
      EXPECT_EQ(offer.error(), c.check_error) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(offer) << offer.error();
    auto record = resources_.get((*offer)["rid"].get<std::uint32_t>());
    auto bytes = app_update::download(settings_, *record, nullptr);
    ASSERT_FALSE(bytes) << c.endpoint;
    EXPECT_EQ(bytes.error(), c.download_error);
  }
  EXPECT_FALSE(fs::exists(settings_.install_prefix));
  EXPECT_EQ(names(), initial_);
}

TEST_F(Updates, ArgumentsProxyAndMirror) {
  // Nothing newer: null, and no handle is kept.
  auto none = check(base_ + "/old/latest.json", "https://mirror.example/?q=1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(resources_.get(1));

  const std::size_t before = server_->seen().size();
  for (const std::string bad : {"http://127.0.0.1/latest.json", "https://user@127.0.0.1/latest.json",
                                "https://127.0.0.1/latest.json#top"})
    EXPECT_EQ(check(bad).error(), "customRules.invalidUrl") << bad;
  EXPECT_EQ(check("", "ftp://mirror.example/").error(), "customRules.invalidUrl");
  EXPECT_EQ(check("", "", true).error(), "customRules.proxyRequired");
  {
    auto held = core_.lock();  // a connect holds the state
    EXPECT_EQ(check("", "", false).error(), "native.connectionBusy");
  }
  EXPECT_EQ(server_->seen().size(), before);  // none of these made a request

  EXPECT_EQ(check("", "https://mirror.example/?q=1").error(), "customRules.invalidUrl");  // a query: refused once found
  auto mirrored = check("", "https://mirror.example/releases//");
  ASSERT_TRUE(mirrored) << mirrored.error();
  EXPECT_EQ(resources_.get((*mirrored)["rid"].get<std::uint32_t>())->download_url,
            "https://mirror.example/releases/zorvantel_0.9.0_amd64.tar.gz");
}

TEST(UpdateMirror, OneSlashBeforeTheFileName) {
  const std::string url = "https://github.com/o/r/releases/download/v1/app.tar.gz?x=1#f";
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://m.example", "https://m.example/app.tar.gz"},
      {"https://m.example/", "https://m.example/app.tar.gz"},
      {"https://m.example:8443/a/b", "https://m.example:8443/a/b/app.tar.gz"},
      {"https://m.example/a/b///", "https://m.example/a/b/app.tar.gz"},
      {"https://m.example/?", "customRules.invalidUrl"},
      {"http://m.example/", "customRules.invalidUrl"},
  };
  for (const auto& c : cases) {
    auto r = app_update::mirror_url(c.base, url);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.base;
  }
  EXPECT_EQ(app_update::mirror_url("https://m.example", "https://h.example/dir/").error(), "customRules.invalidUrl");
}

TEST(UpdateVersions, NewerIsNewer) {
  EXPECT_GT(app_update::compare_versions("1.2.10", "1.2.9"), 0);
  EXPECT_EQ(app_update::compare_versions("v1.2.0", "1.2.0"), 0);
  EXPECT_LT(app_update::compare_versions("1.3.0-beta.1", "1.3.0"), 0);
  EXPECT_LT(app_update::compare_versions("0.9.9", "1.0.0"), 0);
}

}  // namespace
