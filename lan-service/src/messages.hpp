// Every record that the LAN transfer code exchanges with other devices and with the user interface,
// with the one way each is written and read. Writers emit compact JSON with the keys in declaration
// order (optional keys left out when absent, nullable keys written as null); readers are strict
// (json_read.hpp): exact key names, unknown keys skipped, duplicates and missing required keys refused,
// with the published protocol's error texts. The namespaces say whose records they are: the published
// LocalSend v2 records in `protocol`, the program's own in `messages`, `transport`, `transfer` and
// `storage`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan-service/src/json_read.hpp"

namespace lan_service {

using ojson = nlohmann::ordered_json;

namespace protocol {

enum class DeviceType { Desktop, Laptop, Phone, Tablet, Server, Tv, Unknown };
enum class TransportProtocol { Http, Https };

// "desktop", ..., "unknown"; never "mobile" or "headless".
[[nodiscard]] std::string_view device_type_name(DeviceType t);
// Exact, case-sensitive: the seven names plus "mobile" (phone) and "headless" (server); anything else
// reads as Unknown and is never an error.
[[nodiscard]] DeviceType device_type_from(std::string_view s);
[[nodiscard]] std::string_view protocol_name(TransportProtocol p);

struct DeviceInfo {
  std::string alias;
  std::string version;
  std::optional<std::string> device_model;
  std::optional<DeviceType> device_type;
  std::string fingerprint;  // never believed when it arrives in a request
  std::optional<std::uint16_t> port;
  std::optional<TransportProtocol> protocol;
  std::optional<bool> download;
  bool operator==(const DeviceInfo&) const = default;
};

struct FileMetadata {
  std::optional<std::string> modified;
  std::optional<std::string> accessed;
  bool operator==(const FileMetadata&) const = default;
};

struct FileDto {
  std::string id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string file_type;
  std::optional<std::string> sha256;
  std::optional<std::string> preview;
  std::optional<FileMetadata> metadata;
  bool operator==(const FileDto&) const = default;
};

// Keyed by file id; iteration order is unspecified.
using FileMap = std::unordered_map<std::string, FileDto>;

struct PrepareUploadRequest {
  DeviceInfo info;
  FileMap files;
};

struct PrepareUploadResponse {
  std::string session_id;
  std::unordered_map<std::string, std::string> files;
};

struct MulticastAnnounce {
  DeviceInfo info;
  bool announce = false;
};

}  // namespace protocol

namespace messages {

struct TextRequest {
  std::string id;
  protocol::DeviceInfo info;
  std::string text;
};

struct SyncRequest {
  protocol::DeviceInfo info;
};

struct SyncResponse {
  std::string payload;
};

}  // namespace messages

namespace transport {

struct UploadAck {
  std::uint64_t received = 0;
};

struct UploadParams {
  std::string session_id;
  std::string file_id;
  std::string token;
  std::optional<std::uint64_t> offset;
};

struct CancelParams {
  std::string session_id;
};

}  // namespace transport

namespace transfer {

enum class Direction { Send, Receive };
enum class TransferState { Pending, WaitingApproval, Transferring, Paused, Completed, Failed, Canceled };

[[nodiscard]] std::string_view direction_name(Direction d);
[[nodiscard]] std::string_view state_name(TransferState s);

struct TransferTask {
  std::string id;
  Direction direction = Direction::Receive;
  std::string peer_alias;
  std::string peer_fingerprint;
  std::string file_name;
  std::uint64_t size = 0;
  TransferState state = TransferState::Transferring;
  std::optional<std::string> save_path;
};

struct Progress {
  std::string task_id;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_secs;
};

}  // namespace transfer

namespace storage {

struct HistoryRow {
  std::string id;
  std::string direction;
  std::string peer_alias;
  std::string peer_fingerprint;
  std::string file_name;
  std::uint64_t size = 0;
  std::string state;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> save_path;
  std::optional<std::string> text;
  bool operator==(const HistoryRow&) const = default;
};

struct TrustedRow {
  std::string fingerprint;
  std::string alias;
  std::optional<std::string> platform;
  bool auto_accept = false;
  bool operator==(const TrustedRow&) const = default;
};

}  // namespace storage

// ---- writing ------------------------------------------------------------------------------------

[[nodiscard]] ojson to_json(const protocol::DeviceInfo& v);
[[nodiscard]] ojson to_json(const protocol::FileMetadata& v);
[[nodiscard]] ojson to_json(const protocol::FileDto& v);
[[nodiscard]] ojson to_json(const protocol::PrepareUploadRequest& v);
[[nodiscard]] ojson to_json(const protocol::PrepareUploadResponse& v);
[[nodiscard]] ojson to_json(const protocol::MulticastAnnounce& v);
[[nodiscard]] ojson to_json(const messages::TextRequest& v);
[[nodiscard]] ojson to_json(const messages::SyncRequest& v);
[[nodiscard]] ojson to_json(const messages::SyncResponse& v);
[[nodiscard]] ojson to_json(const transport::UploadAck& v);
[[nodiscard]] ojson to_json(const transfer::TransferTask& v);
[[nodiscard]] ojson to_json(const transfer::Progress& v);
[[nodiscard]] ojson to_json(const storage::HistoryRow& v);
[[nodiscard]] ojson to_json(const storage::TrustedRow& v);

// Compact text of a JSON value; never fails (bytes that are not UTF-8 are replaced).
[[nodiscard]] std::string dump(const ojson& v);

// The compact JSON text of a record, or of a list of records.
template <class T>
[[nodiscard]] std::string write_json(const T& v) {
  return dump(to_json(v));
}
template <class T>
[[nodiscard]] std::string write_json(const std::vector<T>& list) {
  ojson a = ojson::array();
  for (const auto& v : list) a.push_back(to_json(v));
  return dump(a);
}

// ---- reading ------------------------------------------------------------------------------------

using json_read::ReadError;
using json_read::ReadResult;

[[nodiscard]] ReadResult<protocol::DeviceInfo> read_device_info(std::string_view text);
[[nodiscard]] ReadResult<protocol::PrepareUploadRequest> read_prepare_upload_request(std::string_view text);
[[nodiscard]] ReadResult<protocol::PrepareUploadResponse> read_prepare_upload_response(std::string_view text);
[[nodiscard]] ReadResult<protocol::MulticastAnnounce> read_multicast_announce(std::string_view text);
[[nodiscard]] ReadResult<messages::TextRequest> read_text_request(std::string_view text);
[[nodiscard]] ReadResult<messages::SyncRequest> read_sync_request(std::string_view text);
[[nodiscard]] ReadResult<messages::SyncResponse> read_sync_response(std::string_view text);
[[nodiscard]] ReadResult<transport::UploadAck> read_upload_ack(std::string_view text);

// URL queries (form-URL-encoded, "+" as space). The error is the reader's text without path or
// position: "missing field `token`", "duplicate field `sessionId`", "invalid digit found in string".
[[nodiscard]] std::variant<transport::UploadParams, std::string> read_upload_params(std::string_view query);
[[nodiscard]] std::variant<transport::CancelParams, std::string> read_cancel_params(std::string_view query);

// Decodes one form-URL-encoded component the lenient way of the form format: "+" is a space, a
// broken percent escape stays as written, and bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string form_decode(std::string_view s);

}  // namespace lan_service
