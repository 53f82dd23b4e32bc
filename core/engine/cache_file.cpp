#include "engine/cache_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "engine/rule_set.hpp"

namespace zv::engine {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rule_set (
  tag TEXT PRIMARY KEY, url TEXT NOT NULL, content BLOB NOT NULL, updated INTEGER NOT NULL, etag TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS selected (grp TEXT PRIMARY KEY, tag TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS group_expand (grp TEXT PRIMARY KEY, expand INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS state (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS fake_ip (address TEXT PRIMARY KEY, domain TEXT NOT NULL);
)sql";

// More fake addresses than the engine ever keeps per range; a larger table is read only this far.
constexpr int64_t kMaxFakeIps = 2 * 65536;

// One prepared statement; values are bound by position, never written into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (db_ != nullptr) rc_ = sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int i, std::string_view v) {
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
      store_fakeip_(options.store_fakeip) {}

SqliteCacheFile::~SqliteCacheFile() { (void)close(); }

Status SqliteCacheFile::open() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) return {};
  // Created owner-only: rule-set URLs may carry access tokens.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open cache file {}: {}", path_, os_error_text(errno)));
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(fmt::format("open cache file {}: {}", path_, msg));
  }
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    sqlite3_close(db);
    return fail(fmt::format("open cache file {}: {}", path_, msg));
  }
  db_ = db;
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

}  // namespace zv::engine
