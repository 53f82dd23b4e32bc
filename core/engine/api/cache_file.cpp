/*
 * Keeps engine state in SQLite tables behind one connection, one mutex and a small statement
 * wrapper. start opens the database at the initialize stage; until then, and after close, db_ is
 * null and no statement runs, so loads come back empty. Each load or store takes the mutex,
 * prepares a Statement, binds values and steps it, so calls from several threads run one after
 * another. Fake addresses and DNS answers pass through only when their option is on; with it off,
 * their loads return nothing and their stores succeed without writing.
 */
#include "engine/api/cache_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/files.hpp"
#include "engine/route/rule_set.hpp"

namespace zv::engine {

namespace {

// Runs at each open; IF NOT EXISTS leaves existing tables and their rows alone. updated and
// expires hold Unix milliseconds. The tables keep SQLite's implicit rowid, which the fake-address
// and DNS queries use as insertion order.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rule_set (
  tag TEXT PRIMARY KEY, url TEXT NOT NULL, content BLOB NOT NULL, updated INTEGER NOT NULL, etag TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS selected (grp TEXT PRIMARY KEY, tag TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS group_expand (grp TEXT PRIMARY KEY, expand INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS state (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS fake_ip (address TEXT PRIMARY KEY, domain TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dns_cache (key TEXT PRIMARY KEY, message BLOB NOT NULL, expires INTEGER NOT NULL);
)sql";

// Rows larger than any DNS message or cache key are never read back.
constexpr int64_t kMaxDnsMessage = 65535;
constexpr int64_t kMaxDnsKey = 1024;

int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// More fake addresses than the engine ever keeps per range; a larger table is read only this far.
constexpr int64_t kMaxFakeIps = 2 * 65536;

// One prepared statement; values are bound by position, never written into the SQL.
class Statement {
 public:
  // A null connection leaves stmt_ null and ok() false, so callers need no check of their own. The
  // first error stays in rc_: later binds are skipped, row returns false and run reports it.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (db_ != nullptr) rc_ = sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
  }
  // Finalizing null does nothing. Callers declare the lock first, so the statement is finalized
  // while the mutex is still held.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int i, std::string_view v) {
    // Positions start at 1 here, but at 0 in the column getters. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so the view may end right after the call.
    if (ok()) rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& blob(int i, std::string_view v) {
    if (ok()) rc_ = sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& integer(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // One step: true when a row is there.
  bool row() {
    if (!ok()) return false;
    rc_ = sqlite3_step(stmt_);
    // SQLITE_ROW and SQLITE_DONE are not SQLITE_OK; both are mapped to it so that ok() turns false
    // on real errors only and a loop can step again.
    if (rc_ == SQLITE_ROW) {
      rc_ = SQLITE_OK;
      return true;
    }
    if (rc_ == SQLITE_DONE) rc_ = SQLITE_OK;
    return false;
  }
  Status run() {
    (void)row();
    if (!ok()) return fail(error());
    return {};
  }
  [[nodiscard]] std::string column_text(int i) const {
    const auto* p = sqlite3_column_text(stmt_, i);
    // The byte count comes from SQLite, so zero bytes inside the value survive; SQL NULL becomes
    // an empty string.
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, i));
  }
  [[nodiscard]] std::string column_blob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, i));
  }
  [[nodiscard]] int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  [[nodiscard]] bool ok() const { return db_ != nullptr && (rc_ == SQLITE_OK); }
  [[nodiscard]] std::string error() const {
    if (db_ == nullptr) return "cache file is not open";
    // The message belongs to the connection's latest call, so it has to be read before another one
    // is made.
    return fmt::format("cache file: {}", sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

}  // namespace

SqliteCacheFile::SqliteCacheFile(CacheFileOptions options)
    : path_(options.path.empty() ? std::string("cache.db") : std::move(options.path)),
      store_fakeip_(options.store_fakeip),
      store_dns_(options.store_dns) {}

SqliteCacheFile::~SqliteCacheFile() { (void)close(); }

Status SqliteCacheFile::open() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) return {};
  // Created owner-only: rule-set URLs may carry access tokens.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open cache file {}: {}", path_, os_error_text(errno)));
  ::close(fd);
  // The file exists by now, so SQLite is opened without its create flag and a new file has the
  // mode given above; an existing file keeps its own mode.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle, which has the message and must be closed;
    // closing null is a no-op.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(fmt::format("open cache file {}: {}", path_, msg));
  }
  // Set before the schema runs, so that step too waits up to five seconds for another process's
  // lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    sqlite3_close(db);
    return fail(fmt::format("open cache file {}: {}", path_, msg));
  }
  // Assigned last: after any failure above, db_ stays null and open can be tried again.
  db_ = db;
  return {};
}

// Runs fixed SQL without values; the caller holds the lock.
Status SqliteCacheFile::exec(const char* sql) {
  if (db_ == nullptr) return fail("cache file is not open");
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(fmt::format("cache file: {}", msg));
  }
  return {};
}

Status SqliteCacheFile::start(Stage stage, CloseList&) {
  if (stage != Stage::initialize) return {};
  return open();
}

Status SqliteCacheFile::close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return fail(fmt::format("close cache file: {}", sqlite3_errstr(rc)));
  return {};
}

std::optional<SavedRuleSet> SqliteCacheFile::load_rule_set(const std::string& tag) {
  std::lock_guard lock(mu_);
  // A copy larger than any download could be is treated as absent, without reading it.
  Statement st(db_, "SELECT url, content, updated, etag FROM rule_set WHERE tag = ?1 AND length(content) <= ?2");
  st.text(1, tag).integer(2, static_cast<int64_t>(kMaxRuleSetBytes));
  // A missing row and a failed read look the same to the caller.
  if (!st.row()) return std::nullopt;
  SavedRuleSet out;
  out.url = st.column_text(0);
  out.content = st.column_blob(1);
  out.updated = std::chrono::system_clock::time_point(std::chrono::milliseconds(st.column_int(2)));
  out.etag = st.column_text(3);
  return out;
}

Status SqliteCacheFile::store_rule_set(const std::string& tag, const SavedRuleSet& set) {
  std::lock_guard lock(mu_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(set.updated.time_since_epoch()).count();
  Statement st(db_, "INSERT OR REPLACE INTO rule_set (tag, url, content, updated, etag) VALUES (?1, ?2, ?3, ?4, ?5)");
  st.text(1, tag).text(2, set.url).blob(3, set.content).integer(4, ms).text(5, set.etag);
  return st.run();
}

std::string SqliteCacheFile::load_selected(const std::string& group) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT tag FROM selected WHERE grp = ?1");
  st.text(1, group);
  return st.row() ? st.column_text(0) : std::string();
}

Status SqliteCacheFile::store_selected(const std::string& group, const std::string& selected) {
  std::lock_guard lock(mu_);
  Statement st(db_, "INSERT OR REPLACE INTO selected (grp, tag) VALUES (?1, ?2)");
  st.text(1, group).text(2, selected);
  return st.run();
}

std::string SqliteCacheFile::load_mode() {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT value FROM state WHERE name = 'mode'");
  return st.row() ? st.column_text(0) : std::string();
}

Status SqliteCacheFile::store_mode(const std::string& mode) {
  std::lock_guard lock(mu_);
  Statement st(db_, "INSERT OR REPLACE INTO state (name, value) VALUES ('mode', ?1)");
  st.text(1, mode);
  return st.run();
}

std::optional<bool> SqliteCacheFile::load_group_expand(const std::string& group) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT expand FROM group_expand WHERE grp = ?1");
  st.text(1, group);
  // No row is kept apart from a stored 0, so the caller can tell "never saved" from false.
  if (!st.row()) return std::nullopt;
  return st.column_int(0) != 0;
}

Status SqliteCacheFile::store_group_expand(const std::string& group, bool expand) {
  std::lock_guard lock(mu_);
  Statement st(db_, "INSERT OR REPLACE INTO group_expand (grp, expand) VALUES (?1, ?2)");
  st.text(1, group).integer(2, expand ? 1 : 0);
  return st.run();
}

std::vector<std::pair<std::string, std::string>> SqliteCacheFile::load_fake_ips() {
  std::vector<std::pair<std::string, std::string>> out;
  if (!store_fakeip_) return out;
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT address, domain FROM fake_ip ORDER BY rowid LIMIT ?1");
  st.integer(1, kMaxFakeIps);
  while (st.row()) out.emplace_back(st.column_text(0), st.column_text(1));
  return out;
}

Status SqliteCacheFile::store_fake_ip(const std::string& address, const std::string& domain) {
  if (!store_fakeip_) return {};
  std::lock_guard lock(mu_);
  // Replacing moves the row to the end, so the newest mapping of an address is read last.
  Statement st(db_, "INSERT OR REPLACE INTO fake_ip (address, domain) VALUES (?1, ?2)");
  st.text(1, address).text(2, domain);
  return st.run();
}

std::vector<CacheFile::SavedDnsAnswer> SqliteCacheFile::load_dns_answers(size_t limit) {
  std::vector<SavedDnsAnswer> out;
  if (!store_dns_) return out;
  std::lock_guard lock(mu_);
  int64_t now = unix_ms(std::chrono::system_clock::now());
  // SQLite sorts text above integers, so a text expiry would never count as past; the typeof test
  // removes such rows. A failed prune is ignored because the query below filters again.
  Statement prune(db_, "DELETE FROM dns_cache WHERE expires <= ?1 OR typeof(expires) != 'integer'");
  (void)prune.integer(1, now).run();
  // Newest first so the limit keeps the most recent; handed back oldest first.
  Statement st(db_,
               "SELECT key, message, expires FROM dns_cache WHERE typeof(expires) = 'integer' AND expires > ?1 "
               "AND length(key) <= ?2 "
               "AND length(message) <= ?3 ORDER BY rowid DESC LIMIT ?4");
  st.integer(1, now).integer(2, kMaxDnsKey).integer(3, kMaxDnsMessage).integer(4, static_cast<int64_t>(limit));
  while (st.row()) {
    out.push_back({st.column_text(0), st.column_blob(1),
                   std::chrono::system_clock::time_point(std::chrono::milliseconds(st.column_int(2)))});
  }
  // With rowids 1 to 5 and a limit of 3 the query yields 5, 4, 3, and this turns them into 3, 4,
  // 5.
  std::reverse(out.begin(), out.end());
  return out;
}

Status SqliteCacheFile::store_dns_answers(const std::vector<SavedDnsAnswer>& answers, size_t limit) {
  if (!store_dns_ || answers.empty()) return {};
  std::lock_guard lock(mu_);
  // One transaction for the batch: a single sync instead of one per answer.
  if (auto s = exec("BEGIN IMMEDIATE"); !s) return s;
  // Starts as success; the later steps run only while it still is, so the first error is the one
  // returned.
  Status result;
  for (const auto& a : answers) {
    // Replacing moves the row to the end, so rowid order is the order answers were stored.
    Statement st(db_, "INSERT OR REPLACE INTO dns_cache (key, message, expires) VALUES (?1, ?2, ?3)");
    st.text(1, a.key).blob(2, a.message).integer(3, unix_ms(a.expires));
    if (auto s = st.run(); !s) {
      result = std::move(s);
      break;
    }
  }
  if (result) {
    // Expired rows go first so that they take no places under the limit below.
    Statement expired(db_, "DELETE FROM dns_cache WHERE expires <= ?1 OR typeof(expires) != 'integer'");
    result = expired.integer(1, unix_ms(std::chrono::system_clock::now())).run();
  }
  if (result) {
    // With a limit of 2 and rowids 4, 7 and 9, the inner query picks 9 and 7, and row 4 is
    // deleted.
    Statement bound(db_,
                    "DELETE FROM dns_cache WHERE rowid NOT IN (SELECT rowid FROM dns_cache ORDER BY rowid DESC LIMIT ?1)");
    result = bound.integer(1, static_cast<int64_t>(limit)).run();
  }
  // Undoes the whole batch, so a failed answer does not leave the earlier ones behind; the
  // rollback's own status is dropped in favour of the first error.
  if (!result) {
    (void)exec("ROLLBACK");
    return result;
  }
  return exec("COMMIT");
}

}  // namespace zv::engine
