// The LAN transfer store: schema, ordering rules, the upsert and text rules, the
// owner-only file, and the guard that admits only received files to file operations.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "common/files.hpp"
#include "lan-service/src/storage.hpp"

namespace {

using namespace lan_service;
using storage::HistoryRow;
using storage::Storage;

// Size 10 and the COMPLETED status are fixed so that tests vary only identity, time, direction and
// path. The last field, the text, stays empty, which is how a file transfer differs from a message
// row.
HistoryRow transfer(std::string id, std::string fp, std::optional<std::int64_t> at, std::string dir = "receive",
                    std::optional<std::string> path = std::nullopt) {
  return HistoryRow{std::move(id), std::move(dir), "peer", std::move(fp), "f.bin", 10, "COMPLETED", at, std::move(path),
                    std::nullopt};
}
// Size is passed as 0 although the body is not empty; the store works out the stored size itself,
// as the ordering test checks.
HistoryRow text_row(std::string id, std::string dir, std::string body, std::optional<std::int64_t> at) {
  return HistoryRow{std::move(id), std::move(dir), "peer", "fp", "", 0, "COMPLETED", at, std::nullopt, std::move(body)};
}

class LanStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.path() / "lan" / "lan-transfer.sqlite3";
    // The directory has to exist with its permissions set before the database is opened inside it.
    // The ASSERTs stop the setup at the first failure, so value() is not called on a failed
    // result.
    ASSERT_TRUE(prepare_data_dir(dir.path() / "lan").ok());
    auto s = Storage::open(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store = s.value();
  }
  // Members are destroyed in reverse order, so the fixture lets go of its store before the
  // temporary directory object is destroyed. Keep dir declared first.
  zv::TempDir dir{"zv-lan-store"};
  std::filesystem::path path;
  std::shared_ptr<Storage> store;
};

TEST_F(LanStorage, DirectoryIsOwnerOnlyAndDatabaseIs0600) {
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "lan").c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
  // special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(store->save_setting("alias", "x").ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A wider directory is tightened; a symbolic link in its place is refused.
  ::chmod((dir.path() / "lan").c_str(), 0755);
  ASSERT_TRUE(prepare_data_dir(dir.path() / "lan").ok());
  ASSERT_EQ(::stat((dir.path() / "lan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The link points at the directory that has just been accepted, so the refusal can only come
  // from the link itself.
  std::filesystem::create_directory_symlink(dir.path() / "lan", dir.path() / "link");
  EXPECT_FALSE(prepare_data_dir(dir.path() / "link").ok());
}

TEST_F(LanStorage, ReopenKeepsRowsAndSettings) {
  ASSERT_TRUE(store->insert_history(transfer("a", "fp", 5)).ok());
  ASSERT_TRUE(store->save_setting("alias", "one").ok());
  ASSERT_TRUE(store->save_setting("alias", "two").ok());
  // Dropping the fixture's reference before reopening makes the checks below read what reached the
  // file, not what the first store held.
  store.reset();
  auto again = Storage::open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->list_history(200).value().size(), 1u);
  EXPECT_EQ(again.value()->setting("alias").value(), std::optional<std::string>("two"));
  // A missing key is a successful result holding an empty optional, not an error.
  EXPECT_EQ(again.value()->setting("nothing").value(), std::nullopt);
  EXPECT_EQ(again.value()->receive_directory().value(), std::nullopt);
  ASSERT_TRUE(again.value()->save_receive_directory("/home/u/in").ok());
  EXPECT_EQ(again.value()->receive_directory().value(), std::optional<std::string>("/home/u/in"));
}

TEST_F(LanStorage, TextsAreStoredOncePerIdAndDirection) {
  EXPECT_TRUE(store->insert_text(text_row("m", "receive", "first", 1), "fp").value());
  // A duplicate is also a success: the result is ok and holds false, and the first body stays, as
  // the two text_matches checks show.
  EXPECT_FALSE(store->insert_text(text_row("m", "receive", "second", 2), "fp").value());
  EXPECT_TRUE(store->insert_text(text_row("m", "send", "mine", 3), "fp").value());
  EXPECT_EQ(store->text_matches("m", "fp", "first").value(), std::optional<bool>(true));
  EXPECT_EQ(store->text_matches("m", "fp", "second").value(), std::optional<bool>(false));
  // An unknown sender gives false here, while the lookup of "s" below, which exists only as a sent
  // text, gives no value at all. Callers must keep the two answers apart.
  EXPECT_EQ(store->text_matches("m", "other", "first").value(), std::optional<bool>(false));
  ASSERT_TRUE(store->insert_text(text_row("s", "send", "x", 1), "fp").value());
  EXPECT_EQ(store->text_matches("s", "fp", "x").value(), std::nullopt);  // sent texts are never consulted
  ASSERT_TRUE(store->insert_history(transfer("m", "fp", 4)).ok());
  // Removal goes by id alone: the received text, the sent text and the file transfer named "m"
  // make 3, and "s" is not counted.
  EXPECT_EQ(store->remove_history("m").value(), 3u);
}

TEST_F(LanStorage, HistoryOrderAndTextSizes) {
  ASSERT_TRUE(store->insert_history(transfer("t-null", "fp", std::nullopt)).ok());
  ASSERT_TRUE(store->insert_history(transfer("t-10", "fp", 10)).ok());
  ASSERT_TRUE(store->insert_text(text_row("x-10", "receive", "你好", 10), "fp").value());
  ASSERT_TRUE(store->insert_text(text_row("x-none", "receive", "zero", std::nullopt), "fp").value());
  auto rows = store->list_history(200).value();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "x-10");  // equal times: id descending
  // Each of the two characters takes three bytes in UTF-8, giving 6 in place of the 0 that
  // text_row passed in.
  EXPECT_EQ(rows[0].size, 6u);    // bytes of UTF-8, not characters
  EXPECT_EQ(rows[0].text, std::optional<std::string>("你好"));
  EXPECT_EQ(rows[1].id, "t-10");
  EXPECT_EQ(rows[1].text, std::nullopt);
  // A text without a time is stored as 0, while a transfer without one keeps NULL. That is why
  // "x-none" sorts ahead of "t-null" here although neither was given a time.
  EXPECT_EQ(rows[2].id, "x-none");  // created_at 0
  EXPECT_EQ(rows[2].finished_at, std::optional<std::int64_t>(0));
  EXPECT_EQ(rows[3].id, "t-null");  // NULL last

  auto conv = store->list_conversation("fp", 500).value();
  ASSERT_EQ(conv.size(), 4u);
  EXPECT_EQ(conv[0].id, "t-null");  // NULL first, then chronological
  // With equal times the id now ascends, so "t-10" comes before "x-10" and the conversation is the
  // exact reverse of the history list.
  EXPECT_EQ(conv[3].id, "x-10");
  // Rows n0 to n4 get times 100 to 104. A limit of 2 must pick the newest two, 103 and 104, and
  // then return them oldest first; limiting an ascending query directly would give n0 and n1.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->insert_history(transfer("n" + std::to_string(i), "p2", 100 + i)).ok());
  auto newest = store->list_conversation("p2", 2).value();
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].id, "n3");
  EXPECT_EQ(newest[1].id, "n4");
}

TEST_F(LanStorage, TrustUpsertKeepsFirstSeenAndClearsPlatform) {
  ASSERT_TRUE(store->upsert_trusted("a", "Alpha", std::string("linux")).ok());
  ASSERT_TRUE(store->upsert_trusted("b", "Beta", std::nullopt).ok());
  EXPECT_TRUE(store->is_trusted("a").value());
  EXPECT_FALSE(store->is_trusted("c").value());
  // Bump "a"'s last_seen into the future so the order is certain within one second.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A last_seen of 1 puts "a" behind "b", whose time came from the upsert, so the list must
    // start with "b". The 7 is a marker that a later upsert would visibly overwrite if it touched
    // first_seen.
    sqlite3_exec(db, "UPDATE trusted_devices SET first_seen = 7, last_seen = 1 WHERE fingerprint = 'a'", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  EXPECT_EQ(store->list_trusted().value().front().fingerprint, "b");
  // This second upsert refreshes last_seen, which brings "a" back to the front, and its empty
  // platform replaces "linux" instead of leaving the old value.
  ASSERT_TRUE(store->upsert_trusted("a", "Alpha 2", std::nullopt).ok());
  auto rows = store->list_trusted().value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (storage::TrustedRow{"a", "Alpha 2", std::nullopt, true}));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // first_seen is not among the values compared above, so it is read straight from the table.
    sqlite3_prepare_v2(db, "SELECT first_seen FROM trusted_devices WHERE fingerprint='a'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 7);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ASSERT_TRUE(store->remove_trusted("a").ok());
  // Removing a fingerprint that was never stored counts as success, so callers need not check
  // first.
  ASSERT_TRUE(store->remove_trusted("nobody").ok());
  EXPECT_FALSE(store->is_trusted("a").value());
}

TEST_F(LanStorage, ClearHistoryLeavesTrustAndSettings) {
  ASSERT_TRUE(store->insert_history(transfer("a", "fp", 1)).ok());
  ASSERT_TRUE(store->insert_text(text_row("b", "send", "x", 1), "fp").ok());
  ASSERT_TRUE(store->upsert_trusted("fp", "p", std::nullopt).ok());
  ASSERT_TRUE(store->save_setting("k", "v").ok());
  ASSERT_TRUE(store->clear_history().ok());
  EXPECT_TRUE(store->list_history(10).value().empty());
  EXPECT_TRUE(store->is_trusted("fp").value());
  EXPECT_EQ(store->setting("k").value(), std::optional<std::string>("v"));
}

TEST_F(LanStorage, WrongColumnKindFailsTheWholeList) {
  ASSERT_TRUE(store->insert_history(transfer("a", "fp", 1)).ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite column types are only a preference in ordinary tables: text that cannot be converted to
  // a number is stored as text, which gives the reader a value of the wrong kind.
  sqlite3_exec(db, "UPDATE transfer_history SET finished_at = 'soon'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto r = store->list_history(10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Sqlite);
}

TEST_F(LanStorage, FileGuardAdmitsOnlyReceivedFilesStillInPlace) {
  auto received = (dir.path() / "got.txt").string();
  auto sent = (dir.path() / "sent.txt").string();
  std::ofstream(received) << "x";
  std::ofstream(sent) << "y";
  ASSERT_TRUE(store->insert_history(transfer("r", "fp", 1, "receive", received)).ok());
  ASSERT_TRUE(store->insert_history(transfer("s", "fp", 1, "send", sent)).ok());
  // Being in the history is therefore not enough for admission; the guard must also look at the
  // direction.
  EXPECT_TRUE(store->contains_file_path(sent).value());  // the plain history query sees both directions
  EXPECT_TRUE(storage::admit_received_file(*store, received).ok());
  EXPECT_FALSE(storage::admit_received_file(*store, sent).ok());
  // The path has to match the recorded one: a trailing slash is enough to be refused.
  EXPECT_FALSE(storage::admit_received_file(*store, received + "/").ok());
  EXPECT_FALSE(storage::admit_received_file(*store, "/etc/passwd").ok());
  // A recorded path that became a symbolic link is refused.
  std::filesystem::remove(received);
  // The history row still names this path as received, so the refusal depends on what is on disk
  // at the time of the call.
  std::filesystem::create_symlink("/etc/hostname", received);
  EXPECT_FALSE(storage::admit_received_file(*store, received).ok());
}

TEST(LanStorageOpen, PathWithNulFails) {
  // The explicit length 8 covers "/tmp/a", the NUL and "b"; without it the string would end at the
  // NUL. Opening must fail, since a C string interface would see only "/tmp/a" and use a different
  // file.
  auto r = Storage::open(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Sqlite);
}

}  // namespace
