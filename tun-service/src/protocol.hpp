// The sealed protocol between the client and the root TUN daemon: one TCP exchange carries one request
// frame and one response frame. A frame is a 4-byte big-endian length L, a 12-byte nonce, the
// AES-256-GCM ciphertext of the record's compact JSON and its 16-byte tag. The additional data is a
// fixed label per direction, so a frame sealed for one direction never opens as the other.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace protocol {

inline constexpr std::string_view kRequestLabel = "vesmark/request/v1";
inline constexpr std::string_view kResponseLabel = "vesmark/response/v1";
inline constexpr std::uint32_t kProtocolVersion = 4;
// Bounds of L. A writer never seals more than kMaxPlaintext bytes (so L <= 4,194,268); a reader
// accepts up to kMaxFrame and checks L before allocating anything for the body.
inline constexpr std::uint32_t kMinFrame = 28;
inline constexpr std::uint32_t kMaxFrame = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxPlaintext = 4194240;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, 32>;

// ---------------------------------------------------------------------------------------------------
// Byte streams

// What the frame functions need of a connection: exact reads and whole writes. Errors are texts.
class Stream {
 public:
  virtual ~Stream() = default;
  // Fills all of `buffer`. An end of stream before that fails with "failed to fill whole buffer".
  [[nodiscard]] virtual zv::Status read_exact(std::span<std::uint8_t> buffer) = 0;
  [[nodiscard]] virtual zv::Status write_all(std::span<const std::uint8_t> data) = 0;
};

// A stream over a POSIX descriptor (normally a connected socket) that it does not own. Reads can share
// one absolute deadline, so a peer that trickles its bytes cannot stretch the budget of a whole message;
// each write can be bounded by a timeout. Without them, reads and writes wait as long as it takes.
class FdStream final : public Stream {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FdStream(int fd) noexcept : fd_(fd) {}
  void set_read_deadline(std::optional<Clock::time_point> deadline) noexcept { read_deadline_ = deadline; }
  void set_write_timeout(std::optional<std::chrono::milliseconds> timeout) noexcept { write_timeout_ = timeout; }
  [[nodiscard]] int fd() const noexcept { return fd_; }

  [[nodiscard]] zv::Status read_exact(std::span<std::uint8_t> buffer) override;
  [[nodiscard]] zv::Status write_all(std::span<const std::uint8_t> data) override;

 private:
  int fd_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<std::chrono::milliseconds> write_timeout_;
};

// ---------------------------------------------------------------------------------------------------
// Records

// The key shared by the client and the daemon. JSON form: {"key":[32 integers 0..255]}.
struct Credentials {
  Key key{};

  [[nodiscard]] zv::ordered_json to_json() const;
  [[nodiscard]] std::string to_text() const;
  // Strict: exactly the member `key` holding exactly 32 numbers 0..255; for text, no trailing data and
  // no repeated member. The error is a decoder description, not meant for users.
  [[nodiscard]] static zv::Result<Credentials> from_json(const zv::json& value);
  [[nodiscard]] static zv::Result<Credentials> from_text(std::string_view text);

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// What a request asks the daemon to do; tagged in JSON by its member `action`.
struct Action {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct ProtectSwitch {
    friend bool operator==(const ProtectSwitch&, const ProtectSwitch&) = default;
  };
  struct FinishSwitch {
    std::string session;
    bool arm = false;
    friend bool operator==(const FinishSwitch&, const FinishSwitch&) = default;
  };
  struct Start {
    zv::json config;
    std::string session;
    bool kill_switch = false;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Heartbeat {
    std::string session;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct Stop {
    std::string session;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Arm {
    std::string session;
    friend bool operator==(const Arm&, const Arm&) = default;
  };
  struct Release {
    friend bool operator==(const Release&, const Release&) = default;
  };
  using Variant = std::variant<Status, ProtectSwitch, FinishSwitch, Start, Heartbeat, Stop, Arm, Release>;

  Variant value;

  [[nodiscard]] zv::ordered_json to_json() const;
  [[nodiscard]] static zv::Result<Action> from_json(const zv::json& value);
  friend bool operator==(const Action&, const Action&) = default;
};

struct Request {
  std::string id;          // random_id(): 32 lowercase hex digits
  std::uint64_t time = 0;  // sender's clock, whole seconds since the UNIX epoch
  Action action;

  [[nodiscard]] zv::ordered_json to_json() const;
  [[nodiscard]] static zv::Result<Request> from_text(std::string_view text);
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::string id;
  std::uint32_t protocol = kProtocolVersion;
  bool running = false;
  bool ready = false;
  std::optional<std::string> session;
  std::optional<std::string> error;
  std::vector<std::string> logs;
  std::optional<std::string> core_sha256;    // left out of the JSON when unknown
  std::optional<std::string> helper_sha256;  // left out of the JSON when unknown
  bool blocking = false;
  bool protection_requested = false;
  std::optional<std::string> protection_error;

  [[nodiscard]] zv::ordered_json to_json() const;
  // Tolerant of unknown members (a newer daemon may add some); strict about types and repeats.
  [[nodiscard]] static zv::Result<Response> from_text(std::string_view text);
  friend bool operator==(const Response&, const Response&) = default;
};

// A fresh request: a new random_id and the current clock.
[[nodiscard]] zv::Result<Request> new_request(Action action);

// ---------------------------------------------------------------------------------------------------
// Frames

// Seals `plaintext` and writes it as one frame in three writes (length, nonce, ciphertext with tag).
// Fails with "native.tunRequestTooLarge" before writing anything when the plaintext exceeds the limit.
[[nodiscard]] zv::Status write_frame(Stream& stream, const Key& key, std::string_view label,
                                     std::string_view plaintext);
// Reads and opens one frame; the result is the plaintext.
[[nodiscard]] zv::Result<std::string> read_frame(Stream& stream, const Key& key, std::string_view label);

template <class Record>
[[nodiscard]] zv::Status write_message(Stream& stream, const Key& key, std::string_view label,
                                       const Record& record) {
  // Text that is not UTF-8 is written with replacement characters rather than failing the exchange.
  const std::string text = record.to_json().dump(-1, ' ', false, zv::ordered_json::error_handler_t::replace);
  return write_frame(stream, key, label, text);
}

// The record reader's own description is dropped: a peer learns nothing from it.
template <class Record>
[[nodiscard]] zv::Result<Record> read_message(Stream& stream, const Key& key, std::string_view label) {
  auto plaintext = read_frame(stream, key, label);
  if (!plaintext) return std::move(plaintext).take_error();
  auto record = Record::from_text(*plaintext);
  if (!record) return zv::fail("native.tunMessageInvalid");
  return record;
}

// Fills `buffer` from the operating system's secure random source.
[[nodiscard]] zv::Status secure_random(std::span<std::uint8_t> buffer);
// 16 random bytes as 32 lowercase hex digits: request and session identifiers.
[[nodiscard]] zv::Result<std::string> random_id();

// ---------------------------------------------------------------------------------------------------
// Replay protection (the daemon's side of admission)

// Whole seconds since the UNIX epoch; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t now();
// 32 characters, each 0-9, a-f or A-F.
[[nodiscard]] bool valid_id(std::string_view id) noexcept;

// Admits each request id once. A request is admitted only when its id is well-formed, its time lies
// within 30 s of the daemon's clock, the id is not held, and fewer than 4096 ids are held. Admitted ids
// are forgotten once 65 whole seconds have passed, which outlasts the 30 s on either side of the clock
// that a replayed frame could still pass with.
class ReplayGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kMaxSkew = 30;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::chrono::seconds kForgetAfter{65};

  [[nodiscard]] bool accept(std::string_view id, std::uint64_t time);
  // With explicit clocks: `wall` in UNIX seconds, `mono` the admission instant.
  [[nodiscard]] bool accept(std::string_view id, std::uint64_t time, std::uint64_t wall, Clock::time_point mono);
  [[nodiscard]] std::size_t size() const noexcept { return seen_.size(); }

 private:
  std::unordered_map<std::string, Clock::time_point> seen_;
};

}  // namespace protocol
