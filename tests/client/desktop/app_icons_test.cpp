// Application icons through fixture XDG trees: theme inheritance (with a cycle), the size and
// Directories= search order, scalable SVG, pixmaps, refused names, the GTK theme setting, Exec parsing
// and the desktop-entry matching. The rendered 64 x 64 PNGs are left in the output directory.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "src/desktop/app_icons.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A solid square PNG of one colour.
void png(const fs::path& p, int size, std::uint32_t rgb) {
  fs::create_directories(p.parent_path());
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pb, (rgb << 8) | 0xff);
  ASSERT_TRUE(gdk_pixbuf_save(pb, p.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

class Icons : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zv-icons-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    a_ = root_ / "share-a";
    b_ = root_ / "share-b";
    write(a_ / "icons/Custom/index.theme", "[Icon Theme]\nInherits=Base, Missing\nDirectories=apps/48,../escape,/abs\n");
    png(a_ / "icons/Custom/apps/48/alpha.png", 48, 0xd93025);
    write(a_ / "icons/Base/index.theme", "Inherits=Custom\n");  // a cycle back to the first theme
    png(a_ / "icons/Base/64x64/apps/beta.png", 64, 0x2ea043);
    write(a_ / "icons/hicolor/scalable/apps/gamma.svg",
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><circle cx="8" cy="8" r="7" fill="#2b6cd4"/></svg>)");
    png(b_ / "icons/hicolor/48x48/apps/gamma.png", 48, 0x000000);  // a later data directory loses
    png(a_ / "pixmaps/delta.png", 32, 0xf9a825);
    write(a_ / "icons/delta.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)");
    fs::create_directories(a_ / "icons/Custom/64x64/apps/epsilon.png");  // a directory, passed over
    png(b_ / "icons/hicolor/32x32/apps/epsilon.png", 32, 0x8e24aa);
    png(a_ / "icons/escape/eta.png", 16, 0x000000);
    png(root_ / "wide.png", 300, 0x00897b);
    write(a_ / "icons/hicolor/16x16/apps/broken.png", "not an image");
    where_ = {{a_, b_}};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string found(const std::string& name, const std::string& theme = "Custom") {
    auto p = app_icons::themed(name, where_, theme);
    return p ? fs::relative(*p, root_).string() : "none";
  }

  fs::path root_, a_, b_;
  app_icons::DataDirs where_;
};

TEST_F(Icons, ThemesInheritanceSizesAndPlainDirectories) {
  struct Case {
    std::string name, theme, want;
  } cases[] = {
      {"alpha", "Custom", "share-a/icons/Custom/apps/48/alpha.png"},  // a Directories= entry
      {"beta", "Custom", "share-a/icons/Base/64x64/apps/beta.png"},   // inherited
      {"beta", "Base", "share-a/icons/Base/64x64/apps/beta.png"},
      {"alpha", "Base", "share-a/icons/Custom/apps/48/alpha.png"},     // through the cycle
      {"gamma", "Custom", "share-a/icons/hicolor/scalable/apps/gamma.svg"},
      {"gamma.svg", "Custom", "share-a/icons/hicolor/scalable/apps/gamma.svg"},
      {"gamma.SVG", "Custom", "none"},
      {"delta", "Custom", "share-a/pixmaps/delta.png"},  // a PNG in pixmaps wins over an SVG in icons
      {"epsilon", "Custom", "share-b/icons/hicolor/32x32/apps/epsilon.png"},
      {"eta", "Custom", "none"},  // only reachable through a climbing Directories= entry
      {"missing", "Custom", "none"},
      {"", "Custom", "none"},
      {"..", "Custom", "none"},
      {"apps/alpha", "Custom", "none"},
      {"a\\b", "Custom", "none"},
      {"alpha", "", "none"},  // the empty theme searches icons/ itself
      {"delta", "", "share-a/icons/delta.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.name, c.theme), c.want) << c.name << " in " << c.theme;
  EXPECT_EQ(app_icons::themed((root_ / "wide.png").string(), where_, "Custom"), root_ / "wide.png");
  EXPECT_FALSE(app_icons::themed((root_ / "none.png").string(), where_, "Custom"));
}

TEST_F(Icons, RenderedToAtMost64Pixels) {
  const fs::path out = ZV_DESKTOP_OUTPUT;
  fs::create_directories(out);
  struct Case {
    std::string name;
    int width, height;
  } cases[] = {{"alpha", 64, 64}, {"beta", 64, 64}, {"gamma", 64, 64}, {"delta", 64, 64}, {"epsilon", 64, 64}};
  for (const auto& c : cases) {
    auto file = app_icons::themed(c.name, where_, "Custom");
    ASSERT_TRUE(file) << c.name;
    auto bytes = app_icons::render_png(*file);
    ASSERT_TRUE(bytes) << c.name;
    std::ofstream(out / ("icon-" + c.name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    GdkPixbuf* pb = gdk_pixbuf_new_from_file((out / ("icon-" + c.name + ".png")).c_str(), nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pb), c.width) << c.name;
    EXPECT_EQ(gdk_pixbuf_get_height(pb), c.height) << c.name;
    g_object_unref(pb);
  }
  EXPECT_FALSE(app_icons::render_png(a_ / "icons/hicolor/16x16/apps/broken.png"));
  // Exactly 2 MiB is still rendered; one byte more is refused before decoding.
  std::string big = std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(root_ / "wide.png", std::ios::binary)), {});
  big.resize(2097152, '\0');  // trailing bytes after the PNG's end are ignored by the decoder
  write(root_ / "big.png", big);
  EXPECT_TRUE(app_icons::render_png(root_ / "big.png"));
  write(root_ / "bigger.png", big + "x");
  EXPECT_FALSE(app_icons::render_png(root_ / "bigger.png"));
}

TEST(IconExec, ProgramOfAnExecValue) {
  struct Case {
    std::string exec;
    std::optional<std::string> program;
  } cases[] = {
      {"env LANG=C /opt/app/bin/tool --flag %U", "/opt/app/bin/tool"},
      {"env -i tool", "tool"},
      {"env FOO=1", std::nullopt},
      {"\"/opt/My App/app\" %F", "/opt/My App/app"},
      {"/opt/My\\ App/app", "/opt/My App/app"},
      {"'/opt/a b'", "'/opt/a"},
      {"\"/opt/unclosed", std::nullopt},
      {"/opt/app\\", std::nullopt},
      {"/usr/bin/..", std::nullopt},
      {"   ", std::nullopt},
      {"/usr/bin/env X=1 viewer", "viewer"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_icons::exec_program(c.exec), c.program) << c.exec;
}

TEST_F(Icons, DesktopEntriesDecideByExactProgramThenByAgreeingNames) {
  const fs::path apps = a_ / "applications";
  const fs::path exe = root_ / "opt/viewer/viewer";
  write(exe, "#!/bin/sh\n");
  fs::create_symlink(exe, root_ / "viewer-link");
  // Name matches that agree on one icon decide; hidden entries and other types do not count.
  write(apps / "a-viewer.desktop", "[Desktop Entry]\nType=Application\nExec=viewer %u\nIcon=gamma\n");
  write(apps / "b-viewer.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/viewer\nIcon=gamma\n");
  write(apps / "c-hidden.desktop", "[Desktop Entry]\nType=Application\nExec=viewer\nIcon=delta\nHidden=true\n");
  write(apps / "d-link.desktop", "[Desktop Entry]\nType=Link\nExec=viewer\nIcon=delta\n");
  write(apps / "e-action.desktop", "[Desktop Entry]\nType=Application\nExec=other\nIcon=x\n[Desktop Action new]\nExec=viewer\nIcon=gamma\n");
  // The client's theme here is hicolor (no GTK settings in the test's environment).
  auto gamma = app_icons::render_png(*app_icons::themed("gamma", where_, "hicolor"));
  ASSERT_TRUE(gamma);
  EXPECT_EQ(app_icons::load(exe, where_), gamma);
  // An exact match through a symbolic link wins; one whose icon resolves to nothing is passed over.
  write(apps / "f-exact-missing.desktop", "[Desktop Entry]\nType=Application\nExec=" + exe.string() + "\nIcon=missing\n");
  write(apps / "g-exact.desktop", "[Desktop Entry]\nType=Application\nExec=" + (root_ / "viewer-link").string() + "\nIcon=delta\n");
  EXPECT_EQ(app_icons::load(exe, where_), app_icons::render_png(*app_icons::themed("delta", where_, "hicolor")));
  fs::remove(apps / "g-exact.desktop");
  // Two name matches that disagree give nothing.
  write(apps / "h-other.desktop", "[Desktop Entry]\nType=Application\nExec=viewer\nIcon=epsilon\n");
  EXPECT_FALSE(app_icons::load(exe, where_));
  EXPECT_FALSE(app_icons::load("/", where_));
  EXPECT_FALSE(app_icons::load(root_ / "opt/..", where_));
}

TEST(IconTheme, TheGtkSettingNamesTheTheme) {
  const fs::path dir = fs::temp_directory_path() / ("zv-gtk-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  struct Case {
    std::optional<std::string> settings;
    std::string theme;
  } cases[] = {
      {std::nullopt, "hicolor"},
      {"[Settings]\ngtk-icon-theme-name=\"Papirus\"\n", "Papirus"},
      {"gtk-icon-theme-name = Spaced\n", "hicolor"},
      {"gtk-icon-theme-name = Spaced\n  gtk-icon-theme-name=Later  \r\n", "Later"},
      {"gtk-icon-theme-name=\n", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    if (c.settings) write(dir / "gtk-3.0/settings.ini", *c.settings);
    EXPECT_EQ(app_icons::gtk_icon_theme(), c.theme) << c.settings.value_or("<none>");
  }
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(dir);
}

}  // namespace
