// The installed tree of this build, staged with DESTDIR under /usr: the programs side by side with the
// command link on PATH, the desktop entry that registers the link schemes, the hicolor icons and the
// AppStream file, each accepted by Debian's validators; `uninstall` takes every file away again; the
// Debian package carries the computed library dependencies and installs and removes cleanly in a
// throwaway dpkg root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "install_support.hpp"

namespace {

using namespace install_test;

// Width and height from a PNG's header chunk, or {0, 0} when the file is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_text(file);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Regular files and symbolic links under a directory, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || e.is_regular_file()) out.push_back(e.path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string all;
  for (const auto& i : items) all += i + "\n";
  return all;
}

TEST(InstallTree, ProgramsLieSideBySideAndTheCommandLinkLeadsToTheClient) {
  zv::TempDir dir("install-tree");
  auto tree = install_into(dir.path() / "root");
  ASSERT_TRUE(tree.ok()) << tree.error();

  // The client looks for its companions in the directory of its resolved executable.
  const auto programs = installed_programs();
  ASSERT_NE(std::find(programs.begin(), programs.end(), "vesmark-client"), programs.end()) << ZV_INSTALLED_PROGRAMS;
  for (const auto& name : programs) {
    const fs::path p = tree->programs() / name;
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << name << " is not installed at " << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0755, 0755u) << p;
  }
  const fs::path link = tree->bin() / "vesmark-client";
  ASSERT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_TRUE(fs::read_symlink(link).is_relative()) << "the link must survive moving the staged tree";
  EXPECT_EQ(fs::canonical(link), fs::canonical(tree->programs() / "vesmark-client"));
  // Nothing but the client is a command.
  EXPECT_EQ(files_under(tree->bin()), std::vector<std::string>{"vesmark-client"});
}

TEST(InstallTree, DesktopEntryRegistersTheLinkSchemesAndNamesTheInstalledIcon) {
  zv::TempDir dir("install-entry");
  auto tree = install_into(dir.path() / "root");
  ASSERT_TRUE(tree.ok()) << tree.error();
  auto keys = desktop_keys(tree->desktop_entry());
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Zorvantel");
  // A bare command found on PATH, with the link as its one argument.
  EXPECT_EQ(keys["Exec"], "vesmark-client %u");
  EXPECT_TRUE(fs::exists(tree->bin() / keys["Exec"].substr(0, keys["Exec"].find(' '))));
  std::vector<std::string> types;
  std::istringstream mime(keys["MimeType"]);
  for (std::string t; std::getline(mime, t, ';');)
    if (!t.empty()) types.push_back(t);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"x-scheme-handler/clash", "x-scheme-handler/clashmeta",
                                              "x-scheme-handler/zorvantel"}));
  EXPECT_FALSE(keys["StartupWMClass"].empty());
  EXPECT_NE(keys["Categories"].find("Network;"), std::string::npos);

  // The icon the entry names exists in hicolor at each size, at its nominal pixel size, and scalable.
  const std::string icon = keys["Icon"];
  ASSERT_EQ(icon, kAppId);
  const fs::path hicolor = tree->share() / "icons" / "hicolor";
  for (std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const fs::path png = hicolor / dim / "apps" / (icon + ".png");
    EXPECT_EQ(png_size(png), std::make_pair(size, size)) << png;
  }
  const std::string svg = read_text(hicolor / "scalable" / "apps" / (icon + ".svg"));
  EXPECT_NE(svg.find("<svg"), std::string::npos);
}

TEST(InstallTree, DesktopEntryAndAppStreamFilePassDebiansValidators) {
  for (const char* tool : {"desktop-file-validate", "appstreamcli"}) {
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  zv::TempDir dir("install-validate");
  auto tree = install_into(dir.path() / "root");
  ASSERT_TRUE(tree.ok()) << tree.error();

  auto entry = zv::run_command({"desktop-file-validate", tree->desktop_entry().string()}, 60s);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_TRUE(entry->status.success()) << entry->out << entry->err;
  EXPECT_EQ(entry->out.find("error"), std::string::npos) << entry->out;

  // --no-net: the check must not reach out for the URLs the file names.
  auto meta = zv::run_command({"appstreamcli", "validate", "--no-net", "--no-color", tree->metainfo().string()}, 60s);
  ASSERT_TRUE(meta.ok()) << meta.error();
  EXPECT_TRUE(meta->status.success()) << meta->out << meta->err;
  // The metadata and the desktop entry describe the same application.
  const std::string xml = read_text(tree->metainfo());
  EXPECT_NE(xml.find("<id>" + std::string(kAppId) + "</id>"), std::string::npos);
  EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + tree->desktop_entry().filename().string() + "</launchable>"),
            std::string::npos);
  // As in the package's control data: no homepage, licence or developer is named until there is a real
  // one, rather than a stand-in.
  for (const char* stand_in : {"<url", "LicenseRef-", "<project_license", "developer"})
    EXPECT_EQ(xml.find(stand_in), std::string::npos) << stand_in << " in " << xml;
}

TEST(InstallTree, UninstallRemovesEveryInstalledFile) {
  zv::TempDir dir("install-uninstall");
  const fs::path root = dir.path() / "root";
  ManifestLock manifest;  // the uninstall reads this install's manifest, not a later one's
  auto tree = install_into(root);
  ASSERT_TRUE(tree.ok()) << tree.error();
  ASSERT_FALSE(files_under(root).empty());
  auto removed = uninstall_from(root);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(joined(files_under(root)), "");
  // The program directory is ours alone, so it goes too.
  EXPECT_FALSE(fs::exists(tree->programs())) << tree->programs();
}

// The package of this build: its control data, the files it places, and a clean removal. dpkg works on
// a root made here (--root), never on this machine's own.
TEST(DebianPackage, ListsLibraryDependenciesAndInstallsAndRemovesInAThrowawayRoot) {
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg", "dpkg-shlibdeps"}) {
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: dpkg gives the unpacked files their owners";
  zv::TempDir dir("install-deb");
  const fs::path out = dir.path() / "out";
  {
    ManifestLock lock;
    auto built = zv::run_command({"cpack", "--config", std::string(ZV_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.string()},
                                 300s);
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_TRUE(built->status.success()) << built->out << built->err;
  }
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << "no .deb in " << out;

  auto info = zv::run_command({"dpkg-deb", "--info", deb.string()}, 60s);
  ASSERT_TRUE(info.ok() && info->status.success()) << (info ? info->err : info.error());
  EXPECT_NE(info->out.find("Package: zorvantel"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Architecture: amd64"), std::string::npos) << info->out;
  // shlibdeps found the libraries the programs link: the web view, GTK and OpenSSL among them.
  auto depends_at = info->out.find(" Depends: ");
  ASSERT_NE(depends_at, std::string::npos) << info->out;
  const std::string depends = info->out.substr(depends_at, info->out.find('\n', depends_at) - depends_at);
  for (const char* lib : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libssl3", "libc6"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from" << depends;

  // The programs the client runs are declared too, and no field carries a stand-in value.
  auto field = [&](const char* name) {
    auto r = zv::run_command({"dpkg-deb", "-f", deb.string(), name}, 60s);
    return r && r->status.success() ? r->out : std::string("dpkg-deb failed");
  };
  const std::string declared = field("Depends");
  for (const char* tool : {"xdg-utils", "libglib2.0-bin", "iproute2"})
    EXPECT_NE(declared.find(tool), std::string::npos) << tool << " missing from " << declared;
  EXPECT_EQ(field("Recommends"), "pkexec | policykit-1, nftables, xclip\n");
  EXPECT_EQ(info->out.find("Homepage:"), std::string::npos) << info->out;
  const std::string maintainer = field("Maintainer");
  EXPECT_NE(maintainer.find('<'), std::string::npos) << maintainer;
  for (const char* stand_in : {"noreply", "example", "developers"})
    EXPECT_EQ(maintainer.find(stand_in), std::string::npos) << maintainer;

  // Debian 12's packages satisfy those dependencies (a simulation: nothing is installed here).
  if (tool_present("apt-get")) {
    auto resolved = zv::run_command({"apt-get", "-s", "-qq", "install", deb.string()}, 120s);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_TRUE(resolved->status.success()) << resolved->out << resolved->err;
    EXPECT_NE(resolved->out.find("Inst zorvantel"), std::string::npos) << resolved->out << resolved->err;
  }

  // A dpkg database of its own: the root holds nothing but what the package brings.
  const fs::path root = dir.path() / "root";
  const fs::path admin = root / "var/lib/dpkg";
  for (const char* sub : {"info", "updates", "triggers"}) fs::create_directories(admin / sub);
  for (const char* file : {"status", "available"}) std::ofstream(admin / file).flush();
  const std::vector<std::string> dpkg = {"dpkg", "--root=" + root.string(), "--force-depends",
                                         "--force-script-chrootless"};
  auto with = [&](std::vector<std::string> tail) {
    auto argv = dpkg;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return zv::run_command(argv, 120s);
  };
  auto installed = with({"-i", deb.string()});
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_TRUE(installed->status.success()) << installed->out << installed->err;
  EXPECT_TRUE(fs::is_regular_file(root / "usr" / ZV_INSTALL_PROGRAM_DIR / "vesmark-client"));
  for (const auto& name : installed_programs())
    EXPECT_TRUE(fs::is_regular_file(root / "usr" / ZV_INSTALL_PROGRAM_DIR / name)) << name;
  EXPECT_TRUE(fs::is_symlink(root / "usr/bin/vesmark-client"));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/applications" / (std::string(kAppId) + ".desktop")));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor/scalable/apps" / (std::string(kAppId) + ".svg")));

  auto removed = with({"-r", "zorvantel"});
  ASSERT_TRUE(removed.ok()) << removed.error();
  ASSERT_TRUE(removed->status.success()) << removed->out << removed->err;
  EXPECT_EQ(joined(files_under(root / "usr")), "");
}

}  // namespace
