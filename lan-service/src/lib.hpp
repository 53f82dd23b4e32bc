// The LAN transfer library's root: the error type
// `LanError` with its fixed texts, the records handed to the user interface that belong to no single
// module (`DiscoveredDevice`), the events the receiver side announces (`LanEvent`), and the few helpers
// every module needs (fresh UUIDs, the clock in seconds, the private LAN data directory). The service
// object itself (`LanService`) is built on top of these by a later layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lan-service/src/messages.hpp"

namespace lan_service {

// One variant per failure kind, in a fixed order; each displays with its fixed text.
enum class ErrorKind {
  InvalidText,
  TextUnsupported,
  Unimplemented,
  Io,
  Json,
  Sqlite,
  Http,
  InvalidPath,
  Untrusted,
  Rejected,
  Canceled,
  ChecksumMismatch,
  Protocol,
  Config,
};

struct LanError {
  ErrorKind kind = ErrorKind::Config;
  std::string value;   // the carried text (path, SQLite message, ...), or the expected digest
  std::string actual;  // ChecksumMismatch only

  // "SQLite 错误: {}", "配置错误: {}", ... with the carried value in place of {}.
  [[nodiscard]] std::string text() const;
  // The IPC form: "native.lanInvalidText", "native.lanTextUnsupported", "native.lanNotImplemented",
  // "native.lanRejected", else "native.lanError".
  [[nodiscard]] std::string ipc_key() const;
  // The log form: the kind's name and its carried values, e.g. `Http("error trying to connect: ...")`,
  // `ChecksumMismatch { expected: "..", actual: ".." }`, `Canceled`.
  [[nodiscard]] std::string debug() const;

  static LanError config(std::string t) { return {ErrorKind::Config, std::move(t), {}}; }
  static LanError io(std::string t) { return {ErrorKind::Io, std::move(t), {}}; }
  static LanError sqlite(std::string t) { return {ErrorKind::Sqlite, std::move(t), {}}; }
  static LanError http(std::string t) { return {ErrorKind::Http, std::move(t), {}}; }
  static LanError json(std::string t) { return {ErrorKind::Json, std::move(t), {}}; }
  static LanError invalid_path(std::string t) { return {ErrorKind::InvalidPath, std::move(t), {}}; }
  static LanError protocol(std::string t) { return {ErrorKind::Protocol, std::move(t), {}}; }
};

// A value or a LanError. Failures are values; nothing is thrown across the library's boundary.
template <class T>
class [[nodiscard]] LanResult {
 public:
  // An empty result reads as a failure; it exists for completion mechanisms that need a default value.
  LanResult() : v_(std::in_place_index<1>, LanError{ErrorKind::Protocol, "no result", {}}) {}
  LanResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  LanResult(LanError e) : v_(std::in_place_index<1>, std::move(e)) {}   // NOLINT
  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  [[nodiscard]] const LanError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, LanError> v_;
};

template <>
class [[nodiscard]] LanResult<void> {
 public:
  LanResult() = default;
  LanResult(LanError e) : e_(std::move(e)) {}  // NOLINT
  [[nodiscard]] bool ok() const noexcept { return !e_; }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] const LanError& error() const { return *e_; }

 private:
  std::optional<LanError> e_;
};

// One entry of the device list; written only.
struct DiscoveredDevice {
  std::string alias;
  std::string fingerprint;
  std::string address;  // the IP address in its usual text form
  std::uint16_t port = 0;
  std::optional<protocol::DeviceType> device_type;
  bool trusted = false;
};
[[nodiscard]] ojson to_json(const DiscoveredDevice& v);

// The events of the receiver side, forwarded by the service as lan://incoming, lan://pair, lan://sync,
// lan://text and lan://devices.
struct IncomingEvent {
  std::string task_id;
  std::string peer_alias;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::uint64_t total_size = 0;
  std::optional<std::string> text;
};
struct PairRequestEvent {
  std::string request_id;
  std::string peer_alias;
  std::string peer_fingerprint;
};
struct SyncRequestEvent {
  std::string request_id;
  std::string peer_alias;
  std::string peer_fingerprint;
};
struct TextEvent {
  storage::HistoryRow row;
};
struct DevicesEvent {
  std::vector<DiscoveredDevice> devices;
};
// A transfer task that started or changed state, and the progress of one (the service's drain).
struct TransferEvent {
  transfer::TransferTask task;
};
struct ProgressEvent {
  transfer::Progress progress;
};
using LanEvent = std::variant<IncomingEvent, PairRequestEvent, SyncRequestEvent, TextEvent, DevicesEvent,
                              TransferEvent, ProgressEvent>;
// Sending never waits and never fails for the sender: a sink with no listener drops the event.
using EventSink = std::function<void(const LanEvent&)>;

// A fresh random (version 4) UUID in its hyphenated lower-case text form, 36 characters.
[[nodiscard]] std::string uuid_v4();
// Seconds since 1970-01-01 00:00 UTC, or 0 when the clock is before that.
[[nodiscard]] std::int64_t now_secs();

// Creates the LAN data directory (and its parents) and makes it owner-only (0700). A symbolic link in
// its place, a non-directory, or a directory of another owner is refused with an Io error, because the
// identity key and the store live there.
[[nodiscard]] LanResult<void> prepare_data_dir(const std::filesystem::path& dir);

// Replaces `path` with `bytes` through a temporary file in the same directory and a rename, with the
// given mode applied to the new file before any byte is written.
[[nodiscard]] LanResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                unsigned mode);

}  // namespace lan_service
