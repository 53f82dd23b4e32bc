// The LAN transfer store: one SQLite database file in the LAN data directory holding the
// history of finished transfers, the text messages, the trusted devices and the LAN settings. One
// connection behind one mutex; every method holds the mutex for its whole run, runs fixed statements
// with bound parameters (outside input never changes what SQL does), and returns its result or a
// `LanError` Sqlite. The database file is owner-only (0600): it names the devices the user trusts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan-service/src/lib.hpp"

struct sqlite3;

namespace lan_service::storage {

inline constexpr std::string_view kDatabaseFile = "lan-transfer.sqlite3";

class Storage {
 public:
  // Opens (creating when absent, owner-only) the database at `path` and runs the schema batch of four
  // CREATE TABLE IF NOT EXISTS statements; existing tables are left as they are. Busy time-out 5000 ms,
  // extended result codes, no PRAGMA.
  [[nodiscard]] static LanResult<std::shared_ptr<Storage>> open(const std::filesystem::path& path);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  [[nodiscard]] LanResult<bool> is_trusted(const std::string& fingerprint) const;
  // Inserts or refreshes a trusted device: first_seen kept, alias/platform/last_seen replaced,
  // auto_accept set to 1.
  [[nodiscard]] LanResult<void> upsert_trusted(const std::string& fingerprint, const std::string& alias,
                                               const std::optional<std::string>& platform) const;
  [[nodiscard]] LanResult<void> remove_trusted(const std::string& fingerprint) const;
  // Newest trust first.
  [[nodiscard]] LanResult<std::vector<TrustedRow>> list_trusted() const;

  [[nodiscard]] LanResult<void> insert_history(const HistoryRow& row) const;
  // True when a row was inserted, false when one with the same id and direction existed.
  [[nodiscard]] LanResult<bool> insert_text(const HistoryRow& row, const std::string& peer_fingerprint) const;
  // None when no received text has this id; else whether its fingerprint and body both equal these.
  [[nodiscard]] LanResult<std::optional<bool>> text_matches(const std::string& id, const std::string& peer_fingerprint,
                                                            const std::string& text) const;
  // Transfers and texts, newest first, at most `limit`.
  [[nodiscard]] LanResult<std::vector<HistoryRow>> list_history(std::int64_t limit) const;
  // The peer's newest `limit` rows, oldest first.
  [[nodiscard]] LanResult<std::vector<HistoryRow>> list_conversation(const std::string& peer_fingerprint,
                                                                     std::uint32_t limit) const;
  // Deletes transfers, then texts with this id; the number of rows deleted by both.
  [[nodiscard]] LanResult<std::uint64_t> remove_history(const std::string& id) const;
  // Empties both history tables in one transaction.
  [[nodiscard]] LanResult<void> clear_history() const;
  // Whether some transfer row has exactly this save_path (sent or received).
  [[nodiscard]] LanResult<bool> contains_file_path(const std::string& path) const;
  // Whether some *received* transfer row has exactly this save_path: the guard before the client opens,
  // reveals, copies or deletes a path that the user interface names.
  [[nodiscard]] LanResult<bool> contains_received_file_path(const std::string& path) const;

  [[nodiscard]] LanResult<void> save_setting(const std::string& key, const std::string& value) const;
  [[nodiscard]] LanResult<std::optional<std::string>> setting(const std::string& key) const;
  [[nodiscard]] LanResult<void> save_receive_directory(const std::string& dir) const;
  [[nodiscard]] LanResult<std::optional<std::string>> receive_directory() const;

 private:
  explicit Storage(sqlite3* db) : db_(db) {}
  mutable std::mutex mu_;
  sqlite3* db_;
};

// The guard of file operations named by the user interface: the path must be recorded as where a
// received file was stored, and must still be a regular file that is not a symbolic link. Returns the
// path, or InvalidPath.
[[nodiscard]] LanResult<std::filesystem::path> admit_received_file(const Storage& store, const std::string& path);

}  // namespace lan_service::storage
