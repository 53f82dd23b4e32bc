// The pieces of a reception that need no network: digests, partial-file names, moving a finished
// file to a name that replaces nothing, cancel tokens, progress reports, and the rules for texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "lan-service/src/checksum.hpp"
#include "lan-service/src/texts.hpp"
#include "lan-service/src/transport.hpp"

namespace {

using namespace lan_service;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string rather than an error, so a missing file shows up as a failed comparison with the expected
// content.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LanFiles, DigestsAndHex) {
  EXPECT_EQ(checksum::hex_lower(""), "");
  // The explicit length makes this two raw bytes. 0x0a must keep its leading zero ("0a"), and 0xff
  // must come out as two digits even where char is signed.
  EXPECT_EQ(checksum::hex_lower(std::string("\x0a\xff", 2)), "0aff");
  zv::TempDir dir("zv-lan-files");
  // The unnamed stream closes at the end of the statement, so each file is complete on disk before
  // its digest is taken.
  std::ofstream(dir.path() / "empty");
  std::ofstream(dir.path() / "abc") << "abc";
  // Larger than one 64 KiB block, so the blocks are joined correctly.
  std::ofstream(dir.path() / "big") << std::string(200000, 'a');
  EXPECT_EQ(checksum::sha256_file(dir.path() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(checksum::sha256_file(dir.path() / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 200000 bytes are three whole 64 KiB blocks (196608 bytes) and a last one of 3392. The digest
  // has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(checksum::sha256_file(dir.path() / "big").value().size(), 64u);
  auto missing = checksum::sha256_file(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

TEST(LanFiles, PartialNamesAreKeyedByTaskAndFitTheNameLimit) {
  const std::string task = "0b7d3c1e-0000-4000-8000-000000000001";
  // The suffix goes after the whole file name, extension included, and the directory stays the
  // same. The task id in it keeps two receptions of one target name apart.
  auto p = transport::partial_path("/r/photo.jpg", task);
  EXPECT_EQ(p, std::filesystem::path("/r/photo.jpg." + task + ".zorvantel-part"));
  EXPECT_NE(transport::partial_path("/r/photo.jpg", "0b7d3c1e-0000-4000-8000-000000000002"), p);
  // 100 three-byte characters (300 bytes): shortened at a character boundary to fit 255 bytes.
  std::string longname;
  for (int i = 0; i < 100; ++i) longname += "名";
  auto q = transport::partial_path("/r/" + longname, task).filename().string();
  EXPECT_LE(q.size(), 255u);
  EXPECT_TRUE(q.ends_with("." + task + ".zorvantel-part"));
  // The tail is "." (1), the task id (36) and ".zorvantel-part" (15), so 16 is its length without
  // the id. That leaves 255 - 52 = 203 bytes for the name, room for 67 whole characters (201
  // bytes). A remainder of 0 shows that no character was split.
  EXPECT_EQ((q.size() - task.size() - 16) % 3, 0u);
}

TEST(LanFiles, FinishedFilesNeverReplaceExistingOnes) {
  zv::TempDir dir("zv-lan-files");
  auto put = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir.path() / name, std::ios::binary) << data;
    return dir.path() / name;
  };
  // The counter goes before the last extension and rises until a name is free: "b.tar.gz" and
  // "b.tar (1).gz" are taken, so (2) is used. A leading dot starts no extension, so ".bashrc" gets
  // its counter at the end. The cases share one directory, so a new case needs a name of its own.
  struct Case {
    const char* final_name;
    std::vector<const char*> taken;
    const char* want;
  } cases[] = {
      {"new.txt", {}, "new.txt"},
      {"a.txt", {"a.txt"}, "a (1).txt"},
      {"b.tar.gz", {"b.tar.gz", "b.tar (1).gz"}, "b.tar (2).gz"},
      {".bashrc", {".bashrc"}, ".bashrc (1)"},
      {"noext", {"noext"}, "noext (1)"},
  };
  for (const auto& c : cases) {
    // Each occupied file holds its own name as content, so the check after the move can tell
    // whether any of them was overwritten.
    for (const char* t : c.taken) put(t, std::string("old ") + t);
    auto part = put(std::string(c.final_name) + ".part", "new data");
    auto r = transport::finalize_file(part, dir.path() / c.final_name);
    ASSERT_TRUE(r.ok()) << c.final_name << ": " << r.error().text();
    EXPECT_EQ(r.value(), dir.path() / c.want) << c.final_name;
    EXPECT_EQ(slurp(r.value()), "new data");
    EXPECT_FALSE(std::filesystem::exists(part));
    for (const char* t : c.taken) EXPECT_EQ(slurp(dir.path() / t), std::string("old ") + t);
  }
  // A link in the final name's place is not replaced (nor written through).
  put("target", "keep");
  // The link points to an existing file, so writing through it would change "target" and replacing
  // it would free the name "linked.txt". The numbered result and the unchanged content rule out
  // both.
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "linked.txt");
  auto r = transport::finalize_file(put("l.part", "peer"), dir.path() / "linked.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), dir.path() / "linked (1).txt");
  EXPECT_EQ(slurp(dir.path() / "target"), "keep");
}

TEST(LanFiles, CancelTokensAndProgress) {
  transport::CancelToken t;
  int fired = 0;
  // The amounts 1, 10 and 100 show which callbacks ran. After two cancels the sum is 10: 11 would
  // mean that forget had no effect, 20 that the second cancel fired again.
  auto id = t.on_cancel([&] { ++fired; });
  t.on_cancel([&] { fired += 10; });
  t.forget(id);
  t.cancel();
  t.cancel();
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(fired, 10);
  t.on_cancel([&] { fired += 100; });  // already cancelled: at once
  EXPECT_EQ(fired, 110);

  auto reg = transport::cancel_registry();
  EXPECT_FALSE(transport::cancel_task(*reg, "none"));
  reg->tokens["x"] = std::make_shared<transport::CancelToken>();
  EXPECT_TRUE(transport::cancel_task(*reg, "x"));
  // Reading through operator[] relies on cancel_task leaving the entry in the map; for a missing
  // key it would insert a null pointer, which is then dereferenced.
  EXPECT_TRUE(reg->tokens["x"]->cancelled());

  // A report that reaches (or passes) the total is always sent.
  std::vector<transport::ProgressUpdate> sent;
  // std::get throws if the reporter sends another kind of update, so the variant's type is checked
  // along with the values.
  transport::ProgressReporter rep([&](transport::TransferUpdate u) { sent.push_back(std::get<transport::ProgressUpdate>(u)); },
                                  "task", 10);
  rep.report(10);
  rep.report(12);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].done, 10u);
  EXPECT_EQ(sent[0].total, 10u);
  EXPECT_EQ(sent[1].task_id, "task");
  transport::ProgressReporter silent({}, "task", 1);
  silent.report(1);  // no sender: nothing happens
}

TEST(LanTexts, Rules) {
  // The limit is 65536 bytes, inclusive. Text made of nothing but white space is refused, also
  // when it is the UTF-8 ideographic or no-break space, while blanks around other text are
  // accepted. The NUL case needs an explicit length, or the literal would end at "a".
  struct Case {
    std::string text;
    bool ok;
  } texts[] = {
      {std::string(65536, 'a'), true}, {std::string(65537, 'a'), false}, {" \r\n\t", false},
      {"\xe3\x80\x80\xc2\xa0", false},  {std::string("a\0", 2), false},  {" x ", true},
      {"", false},
  };
  for (const auto& c : texts) EXPECT_EQ(messages::validate_text(c.text).ok(), c.ok) << c.text.size();
  EXPECT_EQ(messages::validate_text("").error().kind, ErrorKind::InvalidText);

  // Hex digits may have either case. Hyphens must be all there or all absent, and braces are
  // accepted around the hyphenated form but not around the bare 32 digits.
  struct Id {
    const char* id;
    bool ok;
  } ids[] = {
      {"0b7d3c1e-0000-4000-8000-000000000001", true},
      {"0B7D3C1E-0000-4000-8000-00000000000A", true},
      {"0b7d3c1e000040008000000000000001", true},
      {"{0b7d3c1e-0000-4000-8000-000000000001}", true},
      {"urn:uuid:0b7d3c1e-0000-4000-8000-000000000001", true},
      {"URN:UUID:0b7d3c1e-0000-4000-8000-000000000001", true},
      {"0b7d3c1e-0000-4000-8000-00000000000g", false},
      {"0b7d3c1e00004000-8000-000000000001", false},
      {"{0b7d3c1e000040008000000000000001}", false},
      {"", false},
  };
  for (const auto& c : ids) EXPECT_EQ(messages::is_uuid(c.id), c.ok) << c.id;

  auto row = messages::history_row("id", "send", "Peer", "héllo");
  // The size counts UTF-8 bytes, not characters: "héllo" has five letters, but "é" takes two
  // bytes.
  EXPECT_EQ(row.size, 6u);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.direction, "send");
  EXPECT_EQ(row.peer_fingerprint, "");
  EXPECT_EQ(row.file_name, "");
  EXPECT_FALSE(row.save_path);
  EXPECT_EQ(row.text, std::optional<std::string>("héllo"));
  ASSERT_TRUE(row.finished_at);
  EXPECT_GT(*row.finished_at, 1700000000);
}

}  // namespace
