/*
 * Keeps transfers, text messages, trusted devices and settings in SQLite and turns results into
 * rows or errors. Storage::open prepares the file, the connection and the tables before a Storage
 * exists, so the methods can assume all three. A method locks mu_, prepares a Stmt, checks ok()
 * before binding, then passes a write to exec or steps through the rows itself or in map_history.
 * SQLite keeps its last error on the connection, so an error is read before the next call on it.
 * The lock is declared before the Stmt, so the statement is finalized while the mutex is still
 * held.
 */
#include "storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/files.hpp"

namespace lan_service::storage {

namespace {

// The keys decide what counts as a duplicate. A transfer is unique by id alone, while a text is
// unique by id and direction, so one id can exist once as sent and once as received. IF NOT EXISTS
// means that a column added here does not reach a table that already exists.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS transfer_history ("
    " id TEXT PRIMARY KEY, direction TEXT NOT NULL, peer_alias TEXT NOT NULL, peer_fingerprint TEXT NOT NULL,"
    " file_name TEXT NOT NULL, size INTEGER NOT NULL, state TEXT NOT NULL, started_at INTEGER,"
    " finished_at INTEGER, avg_speed_bps INTEGER, save_path TEXT);"
    "CREATE TABLE IF NOT EXISTS text_messages ("
    " id TEXT NOT NULL, direction TEXT NOT NULL, peer_alias TEXT NOT NULL, peer_fingerprint TEXT NOT NULL,"
    " body TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (id, direction));"
    "CREATE TABLE IF NOT EXISTS trusted_devices ("
    " fingerprint TEXT PRIMARY KEY, alias TEXT NOT NULL, platform TEXT, first_seen INTEGER, last_seen INTEGER,"
    " auto_accept INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS lan_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Both halves must give the same ten columns in the order map_history reads them. The names come
// from the first SELECT, so created_at of a text sorts as finished_at. The cast to BLOB makes
// length count bytes instead of characters: a body of one "é" in UTF-8 has size 2, not 1. The id
// breaks ties between rows of the same second.
constexpr const char* kHistoryUnion =
    "SELECT id, direction, peer_alias, peer_fingerprint, file_name, size, state, finished_at, save_path, NULL AS text "
    "FROM transfer_history UNION ALL SELECT id, direction, peer_alias, peer_fingerprint, '', "
    "length(CAST(body AS BLOB)), 'COMPLETED', created_at, NULL, body FROM text_messages "
    "ORDER BY finished_at DESC, id DESC LIMIT ?1";

// The inner query picks the newest rows, the outer one turns them round for reading. With rows at
// 10, 20 and 30 and a limit of 2, the inner part keeps 30 and 20 and the result is 20, 30. Sorting
// ascending with the limit in a single step would keep 10 and 20 instead.
constexpr const char* kConversationUnion =
    "SELECT * FROM ( SELECT id, direction, peer_alias, peer_fingerprint, file_name, size, state, finished_at, "
    "save_path, NULL AS text FROM transfer_history WHERE peer_fingerprint = ?1 UNION ALL SELECT id, direction, "
    "peer_alias, peer_fingerprint, '', length(CAST(body AS BLOB)), 'COMPLETED', created_at, NULL, body FROM "
    "text_messages WHERE peer_fingerprint = ?1 ORDER BY finished_at DESC, id DESC LIMIT ?2 ) "
    "ORDER BY finished_at ASC, id ASC";

LanError sql_error(sqlite3* db) { return LanError::sqlite(sqlite3_errmsg(db)); }

// One prepared statement; finalized on every way out.
class Stmt {
 public:
  // A failed prepare leaves st_ null and is kept in rc_, so callers test ok() before they bind or
  // step.
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  // Finalizing a null statement does nothing, so this also holds after a failed prepare.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  [[nodiscard]] bool ok() const { return rc_ == SQLITE_OK; }
  // Reads the connection's latest error, not one saved in this object, so call it before anything
  // else uses the connection.
  [[nodiscard]] LanError error() const { return sql_error(db_); }

  bool bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be bound, as
    // insert_text does. The explicit length keeps the binding from depending on a terminating NUL.
    return sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind(int i, std::int64_t v) { return sqlite3_bind_int64(st_, i, v) == SQLITE_OK; }
  // An absent value is bound as SQL NULL, which opt_text later reads back as absent.
  bool bind(int i, const std::optional<std::string>& s) {
    return s ? bind(i, *s) : sqlite3_bind_null(st_, i) == SQLITE_OK;
  }
  bool bind(int i, const std::optional<std::int64_t>& v) {
    return v ? bind(i, *v) : sqlite3_bind_null(st_, i) == SQLITE_OK;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  [[nodiscard]] int type(int c) const { return sqlite3_column_type(st_, c); }
  [[nodiscard]] std::string text(int c) const {
    // The text is fetched before its byte count, because fetching may convert the value and change
    // its length. A null pointer becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }
  [[nodiscard]] std::int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
  [[nodiscard]] sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Runs a statement that returns no rows; the number of rows it changed.
LanResult<std::uint64_t> exec(sqlite3* db, Stmt& st) {
  if (!st.ok()) return st.error();
  int rc = st.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return st.error();
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

// A column of the wrong kind fails the whole list: no partial result.
struct ColumnError {
  std::string text;
};

// SQLite would quietly convert a value of another type, for example NULL to a null pointer that
// text() turns into an empty string. The type is therefore checked first, and a mismatch is thrown
// for the caller to turn into a LanError.
std::string need_text(const Stmt& st, int c, const char* name) {
  if (st.type(c) != SQLITE_TEXT)
    throw ColumnError{fmt::format("Invalid column type {} at index: {}, name: {}",
                                  st.type(c) == SQLITE_NULL ? "Null" : "Integer", c, name)};
  return st.text(c);
}
std::int64_t need_int(const Stmt& st, int c, const char* name) {
  if (st.type(c) != SQLITE_INTEGER)
    throw ColumnError{fmt::format("Invalid column type {} at index: {}, name: {}",
                                  st.type(c) == SQLITE_NULL ? "Null" : "Text", c, name)};
  return st.integer(c);
}
// Only NULL counts as absent; a value of another wrong type still throws through need_text.
std::optional<std::string> opt_text(const Stmt& st, int c, const char* name) {
  if (st.type(c) == SQLITE_NULL) return std::nullopt;
  return need_text(st, c, name);
}
std::optional<std::int64_t> opt_int(const Stmt& st, int c, const char* name) {
  if (st.type(c) == SQLITE_NULL) return std::nullopt;
  return need_int(st, c, name);
}

// Expects a bound statement that has not been stepped, with its columns in the order of the two
// union queries. Change the indexes here together with both queries.
LanResult<std::vector<HistoryRow>> map_history(Stmt& st) {
  std::vector<HistoryRow> rows;
  try {
    for (;;) {
      int rc = st.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return st.error();
      HistoryRow r;
      r.id = need_text(st, 0, "id");
      r.direction = need_text(st, 1, "direction");
      r.peer_alias = need_text(st, 2, "peer_alias");
      r.peer_fingerprint = need_text(st, 3, "peer_fingerprint");
      r.file_name = need_text(st, 4, "file_name");
      // insert_history stores the unsigned size as a signed 64-bit integer; this cast turns it
      // back.
      r.size = static_cast<std::uint64_t>(need_int(st, 5, "size"));
      r.state = need_text(st, 6, "state");
      r.finished_at = opt_int(st, 7, "finished_at");
      r.save_path = opt_text(st, 8, "save_path");
      r.text = opt_text(st, 9, "text");
      rows.push_back(std::move(r));
    }
  } catch (const ColumnError& e) {
    return LanError::sqlite(e.text);
  }
  return rows;
}

// Gives an empty optional when no row matches, which is not an error. A null arg means that the
// SQL has no parameter to bind. It takes no lock, so the caller must already hold the mutex.
LanResult<std::optional<std::string>> one_text(sqlite3* db, const char* sql, const std::string* arg) {
  Stmt st(db, sql);
  if (!st.ok()) return st.error();
  if (arg && !st.bind(1, *arg)) return st.error();
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return st.error();
  if (st.type(0) != SQLITE_TEXT) return LanError::sqlite("Invalid column type at index: 0, name: value");
  return std::optional<std::string>{st.text(0)};
}

}  // namespace

LanResult<std::shared_ptr<Storage>> Storage::open(const std::filesystem::path& path) {
  // c_str() would end at the first NUL, so the system calls would see a shorter path than the
  // caller passed.
  if (path.native().find('\0') != std::string::npos) return LanError::sqlite("path contains a NUL byte");
  // Create the file owner-only before SQLite does (SQLite would follow the umask); journal files
  // inherit the database file's mode. An existing file with a wider mode is tightened.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return LanError::sqlite(fmt::format("unable to open database file: {}", zv::os_error_text(errno)));
  // The mode is checked and changed through the open descriptor, so it concerns the very file just
  // opened. A file with mode 0644, for example, becomes 0600. The descriptor is closed before
  // SQLite opens the file, because closing it later would drop the POSIX locks this process holds
  // on that file.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so mu_ is what keeps two threads
  // from using it at once.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still leave a handle that has to be closed. The message is taken first,
  // since it belongs to that handle; without a handle the text comes from the result code.
  if (rc != SQLITE_OK) {
    LanError e = LanError::sqlite(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  // When another connection holds a lock on the database, a call waits up to five seconds before
  // it fails as busy.
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message from sqlite3_exec is allocated by SQLite and must go back through sqlite3_free,
    // after the error has been built from it.
    LanError e = LanError::sqlite(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    sqlite3_close(db);
    return e;
  }
  // The constructor is private, so make_shared cannot reach it. From here on the Storage owns the
  // connection and closes it.
  return std::shared_ptr<Storage>(new Storage(db));
}

// sqlite3_close refuses to close while statements are open; each Stmt is local to one call, so
// none is left by now.
Storage::~Storage() { sqlite3_close(db_); }

LanResult<bool> Storage::is_trusted(const std::string& fingerprint) const {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT count(*) FROM trusted_devices WHERE fingerprint = ?1");
  if (!st.ok() || !st.bind(1, fingerprint)) return st.error();
  // count(*) gives a row even for an unknown fingerprint, so anything but SQLITE_ROW is a failure
  // and not a "no".
  if (st.step() != SQLITE_ROW) return st.error();
  return st.integer(0) > 0;
}

LanResult<void> Storage::upsert_trusted(const std::string& fingerprint, const std::string& alias,
                                        const std::optional<std::string>& platform) const {
  std::lock_guard lock(mu_);
  // One timestamp fills both dates of a new device. A device trusted at 100 and again at 200 ends
  // with first_seen 100 and last_seen 200. An absent platform overwrites an earlier one with NULL.
  Stmt st(db_,
          "INSERT INTO trusted_devices (fingerprint, alias, platform, first_seen, last_seen, auto_accept) VALUES "
          "(?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(fingerprint) DO UPDATE SET alias = ?2, platform = ?3, last_seen = ?4, "
          "auto_accept = 1");
  if (!st.ok() || !st.bind(1, fingerprint) || !st.bind(2, alias) || !st.bind(3, platform) ||
      !st.bind(4, now_secs()))
    return st.error();
  auto r = exec(db_, st);
  if (!r) return r.error();
  return {};
}

LanResult<void> Storage::remove_trusted(const std::string& fingerprint) const {
  std::lock_guard lock(mu_);
  Stmt st(db_, "DELETE FROM trusted_devices WHERE fingerprint = ?1");
  if (!st.ok() || !st.bind(1, fingerprint)) return st.error();
  // The row count is dropped: removing an unknown fingerprint succeeds as well.
  auto r = exec(db_, st);
  if (!r) return r.error();
  return {};
}

LanResult<std::vector<TrustedRow>> Storage::list_trusted() const {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT fingerprint, alias, platform, auto_accept FROM trusted_devices ORDER BY last_seen DESC");
  if (!st.ok()) return st.error();
  std::vector<TrustedRow> rows;
  try {
    for (;;) {
      int rc = st.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return st.error();
      TrustedRow r;
      r.fingerprint = need_text(st, 0, "fingerprint");
      r.alias = need_text(st, 1, "alias");
      r.platform = opt_text(st, 2, "platform");
      r.auto_accept = need_int(st, 3, "auto_accept") != 0;
      rows.push_back(std::move(r));
    }
  } catch (const ColumnError& e) {
    return LanError::sqlite(e.text);
  }
  return rows;
}

LanResult<void> Storage::insert_history(const HistoryRow& row) const {
  std::lock_guard lock(mu_);
  // REPLACE removes an existing row with the same id, whatever its direction, and writes a new
  // one. Columns not listed here, started_at and avg_speed_bps, become NULL.
  Stmt st(db_,
          "INSERT OR REPLACE INTO transfer_history (id, direction, peer_alias, peer_fingerprint, file_name, size, "
          "state, finished_at, save_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st.ok() || !st.bind(1, row.id) || !st.bind(2, row.direction) || !st.bind(3, row.peer_alias) ||
      !st.bind(4, row.peer_fingerprint) || !st.bind(5, row.file_name) ||
      !st.bind(6, static_cast<std::int64_t>(row.size)) || !st.bind(7, row.state) || !st.bind(8, row.finished_at) ||
      !st.bind(9, row.save_path))
    return st.error();
  auto r = exec(db_, st);
  if (!r) return r.error();
  return {};
}

// The fingerprint comes from the parameter, not from the row. The row's finished_at is stored as
// created_at, and since that column and body are NOT NULL, an absent time becomes 0 and an absent
// text an empty body.
LanResult<bool> Storage::insert_text(const HistoryRow& row, const std::string& peer_fingerprint) const {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT OR IGNORE INTO text_messages (id,direction,peer_alias,peer_fingerprint,body,created_at) VALUES "
          "(?1,?2,?3,?4,?5,?6)");
  if (!st.ok() || !st.bind(1, row.id) || !st.bind(2, row.direction) || !st.bind(3, row.peer_alias) ||
      !st.bind(4, peer_fingerprint) || !st.bind(5, row.text.value_or(std::string())) ||
      !st.bind(6, row.finished_at.value_or(0)))
    return st.error();
  auto r = exec(db_, st);
  if (!r) return r.error();
  return r.value() > 0;
}

LanResult<std::optional<bool>> Storage::text_matches(const std::string& id, const std::string& peer_fingerprint,
                                                     const std::string& text) const {
  std::lock_guard lock(mu_);
  // With the direction fixed, id completes the primary key, so at most one row can match and a
  // single step is enough.
  Stmt st(db_, "SELECT peer_fingerprint, body FROM text_messages WHERE id=?1 AND direction='receive'");
  if (!st.ok() || !st.bind(1, id)) return st.error();
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<bool>{};
  if (rc != SQLITE_ROW) return st.error();
  try {
    return std::optional<bool>{need_text(st, 0, "peer_fingerprint") == peer_fingerprint &&
                               need_text(st, 1, "body") == text};
  } catch (const ColumnError& e) {
    return LanError::sqlite(e.text);
  }
}

LanResult<std::vector<HistoryRow>> Storage::list_history(std::int64_t limit) const {
  std::lock_guard lock(mu_);
  Stmt st(db_, kHistoryUnion);
  // SQLite takes a negative LIMIT as no limit, so a negative value lists everything.
  if (!st.ok() || !st.bind(1, limit)) return st.error();
  return map_history(st);
}

LanResult<std::vector<HistoryRow>> Storage::list_conversation(const std::string& peer_fingerprint,
                                                              std::uint32_t limit) const {
  std::lock_guard lock(mu_);
  Stmt st(db_, kConversationUnion);
  if (!st.ok() || !st.bind(1, peer_fingerprint) || !st.bind(2, static_cast<std::int64_t>(limit))) return st.error();
  return map_history(st);
}

// The id alone is matched, so a text stored under both directions counts twice: no transfer and
// two texts give 0 + 2 = 2.
LanResult<std::uint64_t> Storage::remove_history(const std::string& id) const {
  std::lock_guard lock(mu_);
  Stmt a(db_, "DELETE FROM transfer_history WHERE id = ?1");
  if (!a.ok() || !a.bind(1, id)) return a.error();
  auto first = exec(db_, a);
  if (!first) return first.error();
  Stmt b(db_, "DELETE FROM text_messages WHERE id = ?1");
  if (!b.ok() || !b.bind(1, id)) return b.error();
  auto second = exec(db_, b);
  if (!second) return second.error();
  return first.value() + second.value();
}

LanResult<void> Storage::clear_history() const {
  std::lock_guard lock(mu_);
  if (sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return sql_error(db_);
  // The error is saved before ROLLBACK runs, because that call would replace the connection's
  // message with its own.
  auto rollback = [&] {
    LanError e = sql_error(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };
  {
    // The block finalizes this statement before the next one starts and before COMMIT.
    Stmt a(db_, "DELETE FROM transfer_history");
    if (!a.ok() || !exec(db_, a)) return rollback();
  }
  {
    Stmt b(db_, "DELETE FROM text_messages");
    if (!b.ok() || !exec(db_, b)) return rollback();
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
  return {};
}

LanResult<bool> Storage::contains_file_path(const std::string& path) const {
  std::lock_guard lock(mu_);
  // EXISTS gives one row holding 0 or 1. The path is compared as stored, without normalizing:
  // "/a/b" does not match "/a//b".
  Stmt st(db_, "SELECT EXISTS(SELECT 1 FROM transfer_history WHERE save_path=?1)");
  if (!st.ok() || !st.bind(1, path)) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return st.integer(0) != 0;
}

LanResult<bool> Storage::contains_received_file_path(const std::string& path) const {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT EXISTS(SELECT 1 FROM transfer_history WHERE save_path=?1 AND direction='receive')");
  if (!st.ok() || !st.bind(1, path)) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return st.integer(0) != 0;
}

LanResult<void> Storage::save_setting(const std::string& key, const std::string& value) const {
  std::lock_guard lock(mu_);
  Stmt st(db_, "INSERT INTO lan_settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st.ok() || !st.bind(1, key) || !st.bind(2, value)) return st.error();
  auto r = exec(db_, st);
  if (!r) return r.error();
  return {};
}

LanResult<std::optional<std::string>> Storage::setting(const std::string& key) const {
  std::lock_guard lock(mu_);
  return one_text(db_, "SELECT value FROM lan_settings WHERE key=?1", &key);
}

// Shares the table with save_setting, so a value saved there under the key 'receive_directory' is
// the same entry.
LanResult<void> Storage::save_receive_directory(const std::string& dir) const {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT INTO lan_settings (key,value) VALUES ('receive_directory',?1) ON CONFLICT(key) DO UPDATE SET "
          "value=excluded.value");
  if (!st.ok() || !st.bind(1, dir)) return st.error();
  auto r = exec(db_, st);
  if (!r) return r.error();
  return {};
}

LanResult<std::optional<std::string>> Storage::receive_directory() const {
  std::lock_guard lock(mu_);
  return one_text(db_, "SELECT value FROM lan_settings WHERE key='receive_directory'", nullptr);
}

// Takes no lock of its own; the store call does that. A failed query is passed on as it is, while
// an unrecorded path is refused before the file system is touched.
LanResult<std::filesystem::path> admit_received_file(const Storage& store, const std::string& path) {
  auto known = store.contains_received_file_path(path);
  if (!known) return known.error();
  if (!known.value()) return LanError::invalid_path(path);
  struct stat st {};
  // lstat looks at the link itself where stat would follow it, so a symbolic link fails the
  // regular-file test. A file that has since been removed is refused here too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return LanError::invalid_path(path);
  return std::filesystem::path(path);
}

}  // namespace lan_service::storage
