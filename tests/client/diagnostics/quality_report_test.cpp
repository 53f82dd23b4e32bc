// The quality report export through the dialog interface: a report image drawn like the quality page's
// (a small PNG writer below) is saved where the dialog points, cancelling answers false, and bytes that
// are no PNG or too large are refused before any dialog shows. The logs page's export goes the same way.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include <zlib.h>

#include "../state/reply_log.hpp"
#include "common/files.hpp"
#include "diag_support.hpp"
#include "src/diagnostics/quality_report.hpp"
#include "src/ipc/command_tables.hpp"

namespace {

using namespace diag_test;
using Bytes = std::vector<std::uint8_t>;

// ---- a small PNG writer: RGB rows, deflated with zlib ------------------------------------------------
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc32(typed.data(), typed.size()));
}

struct Image {
  int width, height;
  std::vector<std::array<std::uint8_t, 3>> pixels;
  Image(int w, int h, std::array<std::uint8_t, 3> bg) : width(w), height(h), pixels(static_cast<std::size_t>(w * h), bg) {}
  // A rectangle in the page's logical units (drawn at twice the scale).
  void fill(int x, int y, int w, int h, std::array<std::uint8_t, 3> c) {
    for (int yy = std::max(0, 2 * y); yy < std::min(height, 2 * (y + h)); ++yy)
      for (int xx = std::max(0, 2 * x); xx < std::min(width, 2 * (x + w)); ++xx)
        pixels[static_cast<std::size_t>(yy * width + xx)] = c;
  }
  [[nodiscard]] Bytes png() const {
    Bytes raw;
    for (int y = 0; y < height; ++y) {
      raw.push_back(0);  // filter: none
      for (int x = 0; x < width; ++x) {
        const auto& p = pixels[static_cast<std::size_t>(y * width + x)];
        raw.insert(raw.end(), p.begin(), p.end());
      }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    if (compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
    z.resize(size);
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr, static_cast<std::uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
  }
};

// The quality page's report layout on an 800-unit page: title, subtitle, three metrics, then the
// connection, exit address, privacy, availability and method sections; text appears as bars.
Bytes report_png() {
  const std::array<std::uint8_t, 3> bg{0x12, 0x16, 0x1f}, text{0xe6, 0xe9, 0xef}, muted{0x8a, 0x93, 0xa3},
      accent{0x4d, 0xb3, 0xff}, line{0x2a, 0x31, 0x3d};
  const int subtitle_lines = 1;
  const int header = 172 + 22 * subtitle_lines;
  const int rows[] = {2, 2, 3, 14, 4};  // rows per section (two-column sections hold two per row)
  int height = header;
  for (int r : rows) height += 54 + r * 26 + 4;
  height += 32;
  Image img(1600, 2 * height, bg);
  img.fill(32, 30, 300, 22, text);      // title
  img.fill(32, 66, 420, 12, muted);     // subtitle
  const int metrics_y = 104 + 22 * subtitle_lines;
  for (int i = 0; i < 3; ++i) {
    img.fill(32 + 184 * i, metrics_y - 10, 110, 10, muted);       // label
    img.fill(32 + 184 * i, metrics_y + 10, 70 + 10 * i, 26, accent);  // value
  }
  int y = header;
  for (std::size_t s = 0; s < std::size(rows); ++s) {
    img.fill(32, y, 736, 1, line);
    img.fill(32, y + 16, 160, 14, text);
    const bool two_columns = s == 0 || s == 3;
    for (int r = 0; r < rows[s]; ++r) {
      const int row_y = y + 54 + r * 26 - 12;
      const auto colour = s == 4 ? muted : text;
      img.fill(32, row_y, two_columns ? 200 + (r * 37) % 120 : 560 - (r * 53) % 200, s == 4 ? 10 : 12, colour);
      if (two_columns) img.fill(412, row_y, 180 + (r * 29) % 140, 12, colour);
    }
    y += 54 + rows[s] * 26 + 4;
  }
  return img.png();
}

// A dialog that answers from a script and records what it was asked.
struct ScriptedDialog final : quality_report::SaveDialog {
  using Filter = FileDialog::Filter;
  using Answer = FileDialog::Answer;
  std::optional<fs::path> choice;
  bool drop = false;
  int shown = 0;
  Filter filter;
  std::string default_name;
  void save_file(const Filter& f, const std::string& name, std::function<void(Answer)> done) override {
    ++shown;
    filter = f;
    default_name = name;
    if (drop) return;  // the callback goes away unanswered
    // Answer from another thread, as the desktop's event loop does.
    std::thread([done = std::move(done), c = choice] { done(Answer(c)); }).detach();
  }
};

class QualityReport : public ::testing::Test {
 protected:
  void SetUp() override {
    state.manage<quality_report::SaveDialog>(dialog);
    ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));
  }
  std::string save(const Bytes& png) {
    zv::dispatch_test::ReplyLog replies;
    EXPECT_TRUE(dispatcher.dispatch({"save_quality_report", {{"png", png}}, replies.sink()}));
    return replies.first();
  }
  zv::TempDir tmp;
  std::shared_ptr<ScriptedDialog> dialog = std::make_shared<ScriptedDialog>();
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  zv::dispatcher::Dispatcher dispatcher{runtime, state};
};

TEST_F(QualityReport, TheReportIsWrittenWhereTheDialogPointsReplacingAnOldFile) {
  const Bytes png = report_png();
  ASSERT_GT(png.size(), 8u);
  fs::path target = tmp.path() / "report.png";
  if (const char* keep = std::getenv("ZV_REPORT_OUT")) target = keep;
  std::ofstream(target) << std::string(png.size() + 4096, 'x');
  dialog->choice = target;
  EXPECT_EQ(save(png), "ok true");
  EXPECT_EQ(dialog->shown, 1);
  EXPECT_EQ(dialog->filter.name, "PNG");
  EXPECT_EQ(dialog->filter.extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(dialog->default_name, "Zorvantel-quality.png");
  std::ifstream in(target, std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(written == png) << "written " << written.size() << " of " << png.size() << " bytes";
}

TEST_F(QualityReport, CancelFailuresAndRefusedBytes) {
  const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Exactly the signature opens the dialog; cancelling answers false.
  dialog->choice.reset();
  EXPECT_EQ(save(signature), "ok false");
  EXPECT_EQ(dialog->shown, 1);

  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46};
  for (const Bytes& refused : {Bytes(signature.begin(), signature.begin() + 7), jpeg})
    EXPECT_EQ(save(refused), "error quality.exportFailed");
  EXPECT_EQ(dialog->shown, 1) << "refused bytes never show a dialog";

  // The size bounds (checked before the dialog, as above): 8 MiB passes, one byte more does not.
  Bytes largest = signature;
  largest.resize(quality_report::kMaxBytes, 0);
  EXPECT_TRUE(quality_report::check_png(largest));
  largest.push_back(0);
  EXPECT_FALSE(quality_report::check_png(largest));

  // A folder that does not exist, and a dialog that goes away without answering.
  dialog->choice = tmp.path() / "missing" / "r.png";
  EXPECT_EQ(save(signature), "error quality.exportFailed");
  dialog->drop = true;
  EXPECT_EQ(save(signature), "error quality.exportFailed");
}

TEST_F(QualityReport, TheLogsExportIsWrittenWhereTheDialogPointsUnderItsOfferedName) {
  auto save_logs = [&](const std::string& text, const std::string& name) {
    zv::dispatch_test::ReplyLog replies;
    EXPECT_TRUE(dispatcher.dispatch({"save_logs", {{"text", text}, {"fileName", name}}, replies.sink()}));
    return replies.first();
  };
  const std::string text = "2026-12-16 22:59:59  [WARN] a line\n2026-12-16 23:00:00  [INFO] \u00e9t\u00e9\n";
  const fs::path target = tmp.path() / "exported.log";
  dialog->choice = target;
  // Only the name is offered: a path in it does not move the dialog.
  EXPECT_EQ(save_logs(text, "../../Zorvantel-2026-12-16T22-59-59-000Z.log"), "ok true");
  EXPECT_EQ(dialog->default_name, "Zorvantel-2026-12-16T22-59-59-000Z.log");
  EXPECT_EQ(dialog->filter.extensions, std::vector<std::string>{"log"});
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  dialog->choice.reset();
  EXPECT_EQ(save_logs(text, "Zorvantel.log"), "ok false");
  const int shown = dialog->shown;
  for (const std::string name : {"", "/", ".."}) EXPECT_EQ(save_logs(text, name), "error logs.exportFailed") << name;
  EXPECT_EQ(save_logs(std::string(quality_report::kMaxBytes + 1, 'x'), "Zorvantel.log"), "error logs.exportFailed");
  EXPECT_EQ(dialog->shown, shown) << "refused exports never show a dialog";
  dialog->choice = tmp.path() / "missing" / "r.log";
  EXPECT_EQ(save_logs(text, "Zorvantel.log"), "error logs.exportFailed");
}

}  // namespace
