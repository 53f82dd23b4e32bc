// Application icons of the programs behind monitored connections, found through a fixture XDG data
// directory, and the LAN address list read from the system's `ip` tool (and from stand-ins that fail,
// print garbage or hang).
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <fstream>

#include "../state/reply_log.hpp"
#include "common/files.hpp"
#include "src/desktop/app_icons.hpp"
#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/lan.hpp"
#include "src/ipc/command_tables.hpp"

namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE needs a function that returns void, and a failed save ends only this helper, not the
// test that called it.
void write_png(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(p, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode changes and before a script is run; Linux refuses to execute a file still open for writing.
void write_text(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// Width and height from a PNG's header.
std::pair<unsigned, unsigned> png_size(const std::vector<std::uint8_t>& png) {
  // Each byte is widened to unsigned before the shift, because a byte of 128 or more shifted by 24
  // would not fit a signed int.
  auto be32 = [&](std::size_t at) {
    return (unsigned(png[at]) << 24) | (unsigned(png[at + 1]) << 16) | (unsigned(png[at + 2]) << 8) | png[at + 3];
  };
  // The 8-byte signature, the 4-byte chunk length and the 4-byte chunk type put the width at
  // offset 16 and the height at 20, so the caller must pass at least 24 bytes.
  return {be32(16), be32(20)};
}

// Both values are spliced in without JSON escaping, so they must not hold quotes or backslashes.
std::string conn(const std::string& id, const std::string& process) {
  return R"({"id":")" + id + R"(","metadata":{"processPath":")" + process +
         R"("},"upload":0,"download":0,"start":"2026-01-01T00:00:00.000Z"})";
}

TEST(ApplicationIcons, TheIconOfAMonitoredProgramFromItsDesktopEntry) {
  zv::TempDir dir("zv-icons");
  const fs::path share = dir.path() / "share";
  const fs::path program = dir.path() / "opt/fixture/zv-fixture";
  const fs::path wide = dir.path() / "opt/wide/zv-wide";
  write_text(program, "#!/bin/sh\n", true);
  write_text(wide, "#!/bin/sh\n", true);
  // Exec wraps the program in env, an assignment, quotes and a field code, so the path has to be
  // picked out of it. No icon named "other" is written, so the action group's Icon key cannot
  // supply the result.
  write_text(share / "applications/zv-fixture.desktop",
             "[Desktop Entry]\nType=Application\nName=Fixture\nExec=env LANG=C \"" + program.string() +
                 "\" %U\nIcon=zv-fixture\n[Desktop Action new]\nIcon=other\n");
  write_png(share / "icons/hicolor/48x48/apps/zv-fixture.png", 48, 48);
  // The opposite forms: a bare command name in Exec, and an absolute icon path outside the data
  // directory.
  write_text(share / "applications/zv-wide.desktop",
             "[Desktop Entry]\nType=Application\nExec=zv-wide\nIcon=" + (dir.path() / "wide.png").string() + "\n");
  write_png(dir.path() / "wide.png", 256, 128);
  const app_icons::DataDirs where{{share}};

  auto icon = app_icons::load(program, where);
  ASSERT_TRUE(icon);
  ASSERT_GT(icon->size(), 24u);
  EXPECT_EQ(std::string(icon->begin(), icon->begin() + 4), "\x89PNG");
  const auto [w, h] = png_size(*icon);
  EXPECT_LE(w, 64u);
  EXPECT_LE(h, 64u);
  // 256x128 has to shrink by four to fit 64, which gives 64x32.
  auto scaled = app_icons::load(wide, where);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(png_size(*scaled), std::make_pair(64u, 32u));  // the aspect ratio is kept
  EXPECT_FALSE(app_icons::load(dir.path() / "opt/none/zv-none", where));

  // Through the command: only a path a monitored connection carries is looked up, a replaced
  // program's "(deleted)" note is dropped, and the answer is the PNG as byte values.
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  // Shared with the managed state, so frames accepted below are what the command sees.
  auto monitor = std::make_shared<Guarded<connections::Monitor>>();
  state.manage<Guarded<connections::Monitor>>(monitor);
  state.manage<connections::IconLoader>(std::make_shared<connections::IconLoader>(
      [where](const std::string& p) { return app_icons::load(p, where); }));
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));
  {
    // The guard lives only in this block, so the monitor is unlocked before any command is
    // dispatched.
    auto m = monitor->lock();
    m->switch_to(tray_speed::Endpoint{std::string(64, 'a'), 1});
    auto frame = connections::parse_frame(R"({"uploadTotal":0,"downloadTotal":0,"connections":[)" +
                                          conn("1", program.string() + " (deleted)") + "]}");
    ASSERT_TRUE(frame);
    m->accept(*frame, connections::Clock::now());
    m->accept(connections::Frame{}, connections::Clock::now());  // it closed: still in the history
  }
  auto ask = [&](const std::string& app) {
    zv::dispatch_test::ReplyLog replies;
    EXPECT_TRUE(dispatcher.dispatch({"application_icon", zv::json{{"app", app}}, replies.sink()}));
    return replies.first();
  };
  const std::string answer = ask(program.string() + " (deleted)");
  // 137, 80, 78, 71 are the bytes 0x89, P, N, G.
  ASSERT_TRUE(answer.starts_with("ok [137,80,78,71,")) << answer.substr(0, 80);
  EXPECT_EQ(ask(program.string()), "ok null");  // the file exists, but no connection carries this path
  // This icon loaded directly above, so the null comes from the missing connection and not from a
  // failed lookup.
  EXPECT_EQ(ask(wide.string()), "ok null");
}

// The addresses depend on the machine, so an empty list passes too.
TEST(LanAddresses, FromTheSystemsIpTool) {
  auto found = lan::discover();
  ASSERT_TRUE(found) << found.error();
  EXPECT_LE(found->size(), lan::kMaxAddresses);
  for (const auto& a : *found) EXPECT_TRUE(lan::usable_interface(a.interface)) << a.interface;
}

TEST(LanAddresses, AToolThatFailsPrintsGarbageOrHangsGivesTheReadError) {
  zv::TempDir dir("zv-lan");
  struct Case {
    const char* what;
    std::string script;
  };
  // Each script has one defect: the first prints a valid array but exits with 2, \377 is a byte
  // UTF-8 never uses, and 140000 spaces in brackets are still valid JSON, only long. With exec,
  // sleep replaces the shell, so killing that process leaves no child behind.
  const std::vector<Case> cases = {
      {"exit code", "#!/bin/sh\necho '[]'\nexit 2\n"},
      {"not an array", "#!/bin/sh\necho '{\"ifname\":\"eth0\"}'\n"},
      {"not UTF-8", "#!/bin/sh\nprintf '[{\"ifname\":\"\\377\"}]'\n"},
      {"too long", "#!/bin/sh\nprintf '['; head -c 140000 /dev/zero | tr '\\0' ' '; printf ']'\n"},
      {"hangs", "#!/bin/sh\nexec sleep 60\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tool = dir.path() / "ip";
    write_text(tool, c.script, true);
    const auto start = std::chrono::steady_clock::now();
    auto got = lan::discover(tool);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "native.networkInfoReadFailed");
    // The limit equals the script's sleep, so waiting for it to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // the hanging one was killed
    fs::remove(tool);
  }
  EXPECT_EQ(lan::discover(dir.path() / "missing-ip").error(), "native.networkInfoReadFailed");
  // The same output as the exit code case, now with status 0: an empty array is a success with no
  // addresses, not an error.
  write_text(dir.path() / "ip", "#!/bin/sh\necho '[]'\n", true);
  auto empty = lan::discover(dir.path() / "ip");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
