// Installation and removal by the real program, as root, in a private world: a private /opt, private
// init-system directories and fake systemctl / rc-service / rc-update / modprobe that really start and
// stop the installed daemon. Everything the installation leaves is compared with what it must be.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "daemon_support.hpp"
#include "tun-service/src/platform.hpp"

namespace {

using namespace daemon_test;
using protocol::Action;

const fs::path kRoot = "/opt/vesmark-tun";

protocol::Key test_key() {
  protocol::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(200 + i);
  return k;
}

std::string calls() { return slurp(kCalls); }

class InstallTest : public ::testing::Test {
 protected:
  void enter(Init init) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    if (auto why = enter_private_world(init)) GTEST_SKIP() << *why;
    dir_ = std::make_unique<zv::TempDir>("zv-install");
    const auto shipped = shipped_directory();
    program_ = shipped / "vesmark-tun-service";
    core_ = shipped / "vesmark-core";
  }
  void TearDown() override { stop_fake_daemon(); }

  std::string manifest_text(std::string_view core_digest) {
    return R"({"core":")" + core_.string() + R"(","core_sha256":")" + std::string(core_digest) +
           R"(","credentials":)" + protocol::Credentials{test_key()}.to_text() + "}";
  }
  fs::path manifest(std::string_view text) {
    const auto p = dir_->path() / "install.json";
    spit(p, text);
    return p;
  }
  zv::CommandOutput run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = zv::run_command(argv, 120s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : zv::CommandOutput{};
  }
  zv::Result<protocol::Response> status() {
    if (!wait_listening()) return zv::fail("the installed daemon does not listen: " + slurp(kFakeDir / "daemon.log"));
    return call(test_key(), Action{Action::Status{}});
  }

  std::unique_ptr<zv::TempDir> dir_;
  fs::path program_;
  fs::path core_;
};

TEST_F(InstallTest, SystemdInstallServeReinstallUninstall) {
  enter(Init::Systemd);
  const auto digest = *platform::file_digest(core_);
  // Padded with white space to exactly the largest manifest accepted.
  std::string text = manifest_text(digest);
  text.append(65536 - text.size(), ' ');
  auto r = run({"--install", manifest(text).string()});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  EXPECT_EQ(mode_of("/opt"), 0755u);
  EXPECT_EQ(mode_of(kRoot), 0700u);
  EXPECT_EQ(mode_of(kRoot / "vesmark-tun-service"), 0700u);
  EXPECT_EQ(mode_of(kRoot / "vesmark-core"), 0700u);
  EXPECT_EQ(mode_of(kRoot / "credentials.json"), 0600u);
  EXPECT_EQ(mode_of(platform::kUnitPath), 0644u);
  EXPECT_EQ(platform::file_digest(kRoot / "vesmark-core"), digest);
  EXPECT_EQ(platform::file_digest(kRoot / "vesmark-tun-service"), platform::file_digest(program_));
  EXPECT_EQ(slurp(kRoot / "credentials.json"), protocol::Credentials{test_key()}.to_text());
  EXPECT_EQ(slurp(platform::kUnitPath), platform::kUnitText);
  EXPECT_EQ(calls(), "systemctl daemon-reload\nsystemctl enable --now vesmark-tun.service\n");

  auto s = status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->core_sha256, digest);
  EXPECT_EQ(s->helper_sha256, platform::file_digest(program_));

  // Over a running service: stopped first, everything replaced, started again; left-overs of other
  // layouts disappear.
  spit(kRoot / "corvelay", "old");
  spit(kCalls, "");
  r = run({"--install", manifest(manifest_text(digest)).string()});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(calls(),
            "systemctl stop vesmark-tun.service\nsystemctl daemon-reload\nsystemctl enable --now vesmark-tun.service\n");
  EXPECT_FALSE(fs::exists(kRoot / "corvelay"));
  ASSERT_TRUE(status());

  // The kill switch engaged through the service goes away with it.
  auto held = call(test_key(), Action{Action::ProtectSwitch{}});
  ASSERT_TRUE(held && held->blocking) << (held ? held->protection_error.value_or("") : held.error());
  spit(kCalls, "");
  r = run({"--uninstall"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(calls(),
            "systemctl stop vesmark-tun.service\nsystemctl disable vesmark-tun.service\nsystemctl daemon-reload\n");
  auto table = zv::run_command({"nft", "list", "table", "inet", "vesmark_tun_guard"}, 30s);
  EXPECT_FALSE(table && table->status.success());
  EXPECT_FALSE(fs::exists(kRoot));
  EXPECT_FALSE(fs::exists(platform::kUnitPath));
  EXPECT_TRUE(fs::is_directory("/opt"));
  EXPECT_FALSE(wait_listening(1s));

  // A removal that finds the unit already gone finishes, even though systemd refuses to disable an
  // unknown unit; with the unit present, that refusal still stops it.
  spit(kFakeDir / "fail-disable", "");
  r = run({"--uninstall"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(kRoot));
  spit(platform::kUnitPath, platform::kUnitText);
  r = run({"--uninstall"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "System service operation failed: systemctl disable refused\n");
}

TEST_F(InstallTest, OpenRcInstallAndRemoval) {
  enter(Init::OpenRc);
  // Never installed: nothing to stop, no table, a failing "del" is no obstacle, nothing is left.
  spit(kFakeDir / "fail-del", "");
  auto r = run({"--uninstall"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(kRoot));
  fs::remove(kFakeDir / "fail-del");
  spit(kCalls, "");

  r = run({"--install", manifest(manifest_text(*platform::file_digest(core_))).string()});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(slurp(platform::kScriptPath), platform::kScriptText);
  EXPECT_EQ(mode_of(platform::kScriptPath), 0755u);
  EXPECT_EQ(calls(), "rc-update add vesmark-tun default\nrc-service vesmark-tun restart\n");
  ASSERT_TRUE(status());

  // Under OpenRC a failing stop does not hold the installation up.
  spit(kFakeDir / "fail-vesmark-tun", "");
  spit(kCalls, "");
  r = run({"--install", manifest(manifest_text(*platform::file_digest(core_))).string()});
  EXPECT_EQ(r.status.code, 1);  // ...but the restart, refused the same way, fails it
  EXPECT_EQ(r.err, "System service operation failed: rc-service vesmark-tun refused\n");
  EXPECT_EQ(calls(), "rc-service vesmark-tun stop\nrc-update add vesmark-tun default\nrc-service vesmark-tun restart\n");
  fs::remove(kFakeDir / "fail-vesmark-tun");

  spit(kCalls, "");
  r = run({"--uninstall"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(calls(), "rc-service vesmark-tun stop\nrc-update del vesmark-tun default\n");
  EXPECT_FALSE(fs::exists(platform::kScriptPath));
  EXPECT_FALSE(fs::exists(kRoot));
}

TEST_F(InstallTest, RefusedInstallationsChangeNothing) {
  enter(Init::Systemd);
  const auto digest = *platform::file_digest(core_);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto creds = protocol::Credentials{test_key()}.to_text();
  std::string short_creds = creds;
  short_creds.replace(short_creds.rfind(','), std::string::npos, "]}");
  const auto sh_digest = *platform::file_digest("/bin/sh");
  struct Case {
    std::string name;
    std::string manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"too large", manifest_text(digest) + std::string(65537, ' '), "Install manifest is too large"},
      {"not JSON", "core", "Install manifest is invalid"},
      {"extra member", manifest_text(digest).insert(1, R"("mode":1,)"), "Install manifest is invalid"},
      {"repeated member", manifest_text(digest).insert(1, R"("core":"x",)"), "Install manifest is invalid"},
      {"no credentials", R"({"core":"x","core_sha256":")" + digest + "\"}", "Install manifest is invalid"},
      {"key of 31", R"({"core":"x","core_sha256":")" + digest + R"(","credentials":)" + short_creds + "}",
       "Install manifest is invalid"},
      {"trailing text", manifest_text(digest) + " x", "Install manifest is invalid"},
      {"digest in capitals", manifest_text(upper), "Install file verification failed"},
      {"another digest", manifest_text(std::string(64, '0')), "Install file verification failed"},
      // The manifest cannot choose which file becomes the root-run core: naming another program with
      // that program's digest fails, because the core beside the installer is what is checked.
      {"core chosen by the manifest",
       R"({"core":"/bin/sh","core_sha256":")" + sh_digest + R"(","credentials":)" + creds + "}",
       "Install file verification failed"},
  };
  for (const auto& c : cases) {
    auto r = run({"--install", manifest(c.manifest).string()});
    EXPECT_EQ(r.status.code, 1) << c.name;
    EXPECT_EQ(r.err, c.error + "\n") << c.name;
  }
  auto missing = run({"--install", (dir_->path() / "none.json").string()});
  EXPECT_EQ(missing.err, "No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(kRoot));
  EXPECT_EQ(calls(), "");

  // An unsafe service directory or parent is refused before anything is written.
  const auto good = manifest(manifest_text(digest));
  ::chmod("/opt", 0775);
  auto r = run({"--install", good.string()});
  EXPECT_EQ(r.err, "Service directory permissions are unsafe\n");
  EXPECT_FALSE(fs::exists(kRoot));
  ::chmod("/opt", 0755);
  fs::create_directory(dir_->path() / "elsewhere");
  ::chmod((dir_->path() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir_->path() / "elsewhere", kRoot);
  r = run({"--install", good.string()});
  EXPECT_EQ(r.err, "Service directory permissions are unsafe\n");
  EXPECT_TRUE(fs::is_empty(dir_->path() / "elsewhere"));
  fs::remove(kRoot);

  // Without an init system the installation stops before any program is copied.
  fs::remove_all("/run/systemd");
  r = run({"--install", good.string()});
  EXPECT_EQ(r.err, "No supported init system found (expected systemd or OpenRC).\n");
  EXPECT_TRUE(fs::is_empty(kRoot));
  EXPECT_EQ(calls(), "");
}

}  // namespace
