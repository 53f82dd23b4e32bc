// The update check and installation against a loopback HTTPS server with a certificate authority and
// an Ed25519 key pair made in the test, signatures in minisign's format: a well-signed update is offered
// and installed into a temporary prefix; a manifest or artifact with a missing, foreign or wrong
// signature is refused with its message and nothing is written. A check through the local proxy
// (tinyproxy as the peer) downloads through it too; a prefix the user cannot write is refused before
// the download.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "src/desktop/app_update.hpp"
#include "tests/client/desktop/update_signer.hpp"
#include "tests/client/state/test_support.hpp"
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
  // With the old client in place, and without a bin folder yet (the update makes it, and so removes it).
  for (bool old_client : {true, false}) {
    fs::remove_all(prefix);
    fs::create_directories(prefix / "share/zorvantel/NOTES");
    if (old_client) {
      fs::create_directories(prefix / "bin");
      std::ofstream(prefix / "bin/vesmark-client") << "the old client";
    }
    std::ofstream(prefix / "share/zorvantel/NOTES/keep") << "user data";
    const auto before = tree(prefix);
    auto installed = app_update::install(settings_, artifact_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the update could not be installed: Is a directory");
    EXPECT_EQ(tree(prefix), before) << old_client;
    auto after = initial_;
    after.push_back("prefix");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(names(), after);
  }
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

// Makes `folder` unwritable for this process while it lives: a read-only bind mount in a mount
// namespace of its own as root (whom permissions do not stop), its mode otherwise. `why` says why not,
// when it cannot.
struct Unwritable {
  fs::path folder;
  std::optional<std::string> why;
  explicit Unwritable(fs::path f) : folder(std::move(f)) {
    if (::geteuid() != 0) {
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    } else if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare failed: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = "cannot make mounts private";
    } else if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      why = "cannot bind the prefix";
    } else if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why = "cannot make the prefix read-only";
    }
  }
  ~Unwritable() {
    if (::geteuid() != 0) fs::permissions(folder, fs::perms::owner_all);
    else ::umount2(folder.c_str(), MNT_DETACH);
  }
};

TEST_F(Updates, APrefixTheUserCannotWriteIsRefusedBeforeTheDownloadAndStaysAsItWas) {
  const fs::path prefix = settings_.install_prefix;
  fs::create_directories(prefix / "lib/zorvantel");
  std::ofstream(prefix / "lib/zorvantel/vesmark-client") << "the old client";
  const auto before = tree(prefix);
  Unwritable unwritable(prefix);
  if (unwritable.why) GTEST_SKIP() << *unwritable.why;
  auto offer = check("");
  ASSERT_TRUE(offer) << offer.error();
  auto record = resources_.get((*offer)["rid"].get<std::uint32_t>());
  const std::size_t requests = server_->seen().size();
  const std::string refusal =
      R"({"key":"updates.prefixNotWritable","values":{"path":")" + prefix.string() + R"("}})";
  auto bytes = app_update::download(settings_, *record, nullptr);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), refusal);
  EXPECT_EQ(server_->seen().size(), requests);  // the package was not fetched
  auto installed = app_update::install(settings_, artifact_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), refusal);
  EXPECT_EQ(tree(prefix), before);
  // A folder the update would create counts by its parent: a writable prefix without its program
  // folder yet passes.
  auto writable = settings_;
  writable.install_prefix = dir_ / "other";
  fs::create_directories(writable.install_prefix / "share");
  EXPECT_TRUE(app_update::check_writable(writable));
}

TEST_F(Updates, ACheckThroughTheLocalProxyDownloadsThroughItToo) {
  auto found = zv::run_command({"sh", "-c", "command -v tinyproxy"}, 10s);
  if (!found || !found->status.success()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps installs it)";
  // tinyproxy on a free loopback port, logging each request it carries.
  const std::uint16_t port = test_support::free_port();
  const fs::path log = dir_ / "tinyproxy.log";
  std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                         << "LogLevel Connect\nLogFile \"" << log.string() << "\"\nMaxClients 10\n";
  auto proxy = zv::spawn({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
  ASSERT_TRUE(proxy) << proxy.error();
  for (auto until = std::chrono::steady_clock::now() + 30s; !test_support::accepts(port) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test_support::accepts(port)) << "tinyproxy did not listen";
  {
    auto core = core_.lock();
    core->phase = connection::Phase::Connected;
    core->network_settings.proxy_port = port;
  }
  auto offer = check("", "", true);
  ASSERT_TRUE(offer) << offer.error();
  auto record = resources_.get((*offer)["rid"].get<std::uint32_t>());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->proxy, std::optional<std::string>("http://127.0.0.1:" + std::to_string(port)));
  auto bytes = app_update::download(settings_, *record, nullptr);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, artifact_);
  // The manifest, its signature and the package: three tunnels through the proxy, none past it.
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server_->port()) + " ";
  auto tunnels = [&] {
    std::size_t n = 0;
    const std::string text = slurp(log);
    for (auto at = text.find(tunnel); at != std::string::npos; at = text.find(tunnel, at + 1)) ++n;
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s; tunnels() < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tunnels(), 3u) << slurp(log);
  EXPECT_EQ(server_->seen().size(), 3u);
  // With the proxy gone the same handle cannot download: it never falls back to a direct request.
  proxy->terminate();
  EXPECT_FALSE(app_update::download(settings_, *record, nullptr));
  EXPECT_EQ(server_->seen().size(), 3u);
}

TEST_F(Updates, AnEndpointWithAQueryHasItsSignatureBesideItsPath) {
  auto offer = check(base_ + "/good/latest.json?channel=beta");
  ASSERT_TRUE(offer) << offer.error();
  std::vector<std::string> targets;
  for (const auto& seen : server_->seen()) targets.push_back(seen.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/good/latest.json?channel=beta", "/good/latest.json.minisig?channel=beta"}));
  EXPECT_EQ(app_update::signature_url("https://h.example/latest.json"), "https://h.example/latest.json.minisig");
}

TEST(UpdatePrefix, TheInstalledLayoutGivesThePrefix) {
  struct Case {
    fs::path program_dir, prefix;
  } cases[] = {
      {fs::path("/usr") / ZV_INSTALL_PROGRAM_DIR, "/usr"},
      {fs::path("/home/u/.local") / ZV_INSTALL_PROGRAM_DIR / "", "/home/u/.local"},
      {"/usr/local/bin", "/usr/local"},
      {"/opt/z/lib", "/opt/z/lib"},  // not the layout: the folder itself
      {"/work/build/src", "/work/build/src"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_update::prefix_of(c.program_dir), c.prefix) << c.program_dir;
}

TEST(UpdateVersions, EveryComponentAndPreReleasesBySemverRules) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1.2.3.5", "1.2.3.4", 1},
      {"1.2.3", "1.2.3.0", 0},
      {"1.2", "1.2.0", 0},
      {"1.3.0-beta.10", "1.3.0-beta.9", 1},
      {"1.3.0-beta", "1.3.0-beta.1", -1},
      {"1.3.0-alpha.1", "1.3.0-alpha.beta", -1},
      {"1.3.0-rc.1", "1.3.0-beta.11", 1},
      {"1.3.0+build.7", "1.3.0", 0},
      {"1.3.0-rc.1+b", "1.3.0", -1},
      {"10.0.0", "9.99.99", 1},
      {"1.0.0-0.3.7", "1.0.0-0.3.10", -1},
      {"18446744073709551616.0", "18446744073709551615.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_update::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(app_update::compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace

namespace {

// The installation as the update helper sees it: the real helper program in the prefix's program
// folder, and an old client beside it.
void lay_installation(const fs::path& prefix) {
  fs::create_directories(prefix / ZV_INSTALL_PROGRAM_DIR);
  fs::create_directories(prefix / "bin");
  fs::copy_file(VESMARK_UPDATE_HELPER, prefix / ZV_INSTALL_PROGRAM_DIR / app_update::kUpdateHelper);
  std::ofstream(prefix / "bin/vesmark-client") << "the old client";
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return zv::hex_encode(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace

// The helper installs what it is handed only over its own installation and only when the archive is
// the one whose digest it was given; anything else leaves the installation as it was.
TEST_F(Updates, TheUpdateHelperInstallsOnlyTheVerifiedArchiveIntoItsOwnInstallation) {
  const fs::path prefix = settings_.install_prefix;
  lay_installation(prefix);
  const fs::path helper = prefix / ZV_INSTALL_PROGRAM_DIR / app_update::kUpdateHelper;
  const fs::path archive = dir_ / "staged.tar.gz";
  std::ofstream(archive, std::ios::binary) << artifact_;
  fs::create_symlink(archive, dir_ / "linked.tar.gz");
  fs::create_directories(dir_ / "elsewhere");
  const auto before = tree(prefix);
  const std::string digest = sha256_hex(artifact_);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--install", archive.string(), (dir_ / "elsewhere").string(), digest},
       "the update helper installs only into its own installation in " + prefix.string()},
      {{"--install", archive.string(), prefix.string(), sha256_hex(artifact_ + "x")},
       "the staged update is not the one that was verified"},
      {{"--install", (dir_ / "linked.tar.gz").string(), prefix.string(), digest},
       "the staged update cannot be read: Too many levels of symbolic links (os error 40)"},
      {{"--install", archive.string(), prefix.string()}, "usage: " + helper.string() + " --install <archive> <prefix> <sha256>"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> argv{helper.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = zv::run_command(argv, 60s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->status.success()) << c.error;
    EXPECT_EQ(ran->err, c.error + "\n");
    EXPECT_EQ(tree(prefix), before) << c.error;
  }
  // The prefix as given may differ in spelling only.
  auto ran = zv::run_command({helper.string(), "--install", archive.string(), (prefix / "bin/..").string(), digest}, 60s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->status.success()) << ran->err;
  EXPECT_EQ(slurp(prefix / "bin/vesmark-client"), "the new client");
  EXPECT_EQ(slurp(prefix / "share/zorvantel/NOTES"), "0.9.0");
  for (const auto& e : fs::directory_iterator(prefix)) EXPECT_NE(e.path().filename().string().rfind(".zorvantel-update", 0), 0u);
}

// A prefix this user cannot write, with the privilege prompt and the helper at hand: the download waits
// for the user's agreement, the installation goes through the prompt with the staged archive, its
// prefix and digest, and a dismissed prompt leaves everything as it was.
TEST_F(Updates, APrefixTheUserCannotWriteIsInstalledThroughThePromptOnceAgreed) {
  const fs::path prefix = settings_.install_prefix;
  lay_installation(prefix);
  const auto before = tree(prefix);
  // The prompt: records what it runs; "granted", it runs it with the prefix writable as root's would be
  // (a fresh mount namespace with the prefix writable again for root, its mode for a user); else it is
  // dismissed as a person would.
  const fs::path calls = dir_ / "pkexec-calls";
  const fs::path pkexec = dir_ / "pkexec";
  const std::string grant = ::geteuid() == 0
      ? "exec unshare -m sh -c 'mount -o remount,bind,rw \"$0\" && exec \"$@\"' '" + prefix.string() + "' \"$@\"\n"
      : "chmod u+w '" + prefix.string() + "'; \"$@\"; rc=$?; chmod u-w '" + prefix.string() + "'; exit $rc\n";
  std::ofstream(pkexec) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls.string() << "'\n"
                        << "for a in \"$@\"; do case \"$a\" in *.tar.gz) stat -c '%a' \"$a\" >> '" << calls.string() << "';; esac; done\n"
                        << "if [ ! -e '" << (dir_ / "granted").string() << "' ]; then exit 126; fi\n"
                        << grant;
  fs::permissions(pkexec, fs::perms::owner_all);
  settings_.pkexec = pkexec;
  settings_.helper = prefix / ZV_INSTALL_PROGRAM_DIR / app_update::kUpdateHelper;
  Unwritable unwritable(prefix);
  if (unwritable.why) GTEST_SKIP() << *unwritable.why;
  ASSERT_TRUE(app_update::can_elevate(settings_));

  auto offer = check("");
  ASSERT_TRUE(offer) << offer.error();
  auto record = resources_.get((*offer)["rid"].get<std::uint32_t>());
  const std::size_t requests = server_->seen().size();
  const std::string ask = R"({"key":"updates.needsAdministrator","values":{"path":")" + prefix.string() + R"("}})";
  auto unasked = app_update::download(settings_, *record, nullptr);
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error(), ask);
  EXPECT_EQ(server_->seen().size(), requests);
  auto bytes = app_update::download(settings_, *record, nullptr, true);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(app_update::install(settings_, *bytes).error(), ask);
  EXPECT_FALSE(fs::exists(calls));

  // Dismissed: nothing changed, and the private copy is gone.
  auto dismissed = app_update::install(settings_, *bytes, true);
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error(), "updates.elevationRefused");
  EXPECT_EQ(tree(prefix), before);
  const std::string helper = settings_.helper->string();
  std::istringstream lines(slurp(calls));
  std::string line, mode;
  std::getline(lines, line);
  std::getline(lines, mode);
  const std::string head = helper + " --install ";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  std::istringstream words(line.substr(head.size()));
  std::string staged, given_prefix, given_digest;
  words >> staged >> given_prefix >> given_digest;
  EXPECT_EQ(given_prefix, prefix.string());
  EXPECT_EQ(given_digest, sha256_hex(artifact_));
  EXPECT_EQ(mode, "600");  // the staged copy is the user's alone
  EXPECT_FALSE(fs::exists(staged)) << staged;

  // Granted: the helper lays the update over the installation.
  std::ofstream(dir_ / "granted").flush();
  auto installed = app_update::install(settings_, *bytes, true);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(slurp(prefix / "bin/vesmark-client"), "the new client");
  EXPECT_EQ(slurp(prefix / "share/zorvantel/NOTES"), "0.9.0");
  // Without the helper the same prefix is only refused, before anything is fetched.
  settings_.helper = dir_ / "no-helper";
  EXPECT_EQ(app_update::download(settings_, *record, nullptr, true).error(),
            R"({"key":"updates.prefixNotWritable","values":{"path":")" + prefix.string() + R"("}})");
}
