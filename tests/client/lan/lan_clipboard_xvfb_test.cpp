// The clipboard functions against the real xclip on an X server that the test starts: a file put on
// the clipboard comes back as the file list, and an empty clipboard reads as no files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "src/lan/lan_files.hpp"

namespace {

using namespace std::chrono_literals;

bool on_path(const char* program) {
  auto r = zv::run_command({"sh", "-c", std::string("command -v ") + program}, 10s);
  return r && r->status.success();
}

}  // namespace

TEST(LanClipboardXvfb, RealXclipRoundTrip) {
  if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  const std::string display = ":" + std::to_string(170 + (::getpid() % 60));
  auto server = zv::spawn({"Xvfb", display, "-nolisten", "tcp"}, quiet);
  ASSERT_TRUE(server) << server.error();
  ::setenv("DISPLAY", display.c_str(), 1);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    auto probe = zv::run_command({"xclip", "-selection", "clipboard", "-o"}, 5s);
    up = probe && probe->err.find("Can't open display") == std::string::npos;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "the X server did not come up";

  // Nothing on the clipboard yet: no file list, no error.
  auto none = zv::lan::clipboard_files();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(zv::lan::copy_file_clipboard("/srv/shared/report 1.pdf").ok());
  std::vector<std::string> got;
  for (int i = 0; i < 50; ++i) {
    auto r = zv::lan::clipboard_files();
    ASSERT_TRUE(r) << r.error();
    got = *r;
    if (!got.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, std::vector<std::string>{"/srv/shared/report 1.pdf"});

  // The xclip processes serving the selection end with the server.
  server->terminate();
  ::unsetenv("DISPLAY");
}
