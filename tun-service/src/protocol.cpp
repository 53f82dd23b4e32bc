/*
 * Moves records over a byte stream as encrypted frames and turns their JSON text into typed values
 * and back. On the way out a record's to_json output is the plaintext for write_frame, which seals
 * it under a fresh nonce and sends length, nonce, ciphertext and tag. On the way in read_frame
 * checks the length, reads the body and opens it, and the from_text functions parse the resulting
 * text strictly. Both ends need the same key and the same label, or opening fails. Opening a frame
 * does not check for replays: ReplayGuard::accept is a separate step that takes the id and time of
 * a parsed request. Errors are returned as Result or Status, and the first one ends the operation.
 */
#include "protocol.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <set>

#include "common/encoding.hpp"
#include "common/files.hpp"

namespace protocol {

using zv::fail;
using zv::json;
using zv::ordered_json;
using zv::Result;
using zv::Status;

// ---------------------------------------------------------------------------------------------------
// Streams

namespace {

// Used for end of input at any point before the buffer is full, so a peer that closes before
// sending a byte and one that stops halfway give the same text.
constexpr std::string_view kEarlyEnd = "failed to fill whole buffer";

// Milliseconds to hand to poll() for the time left until `deadline` (rounded up, so a wait never ends
// just before it), or none when the deadline has passed.
std::optional<int> poll_timeout(FdStream::Clock::time_point deadline) {
  const auto left = deadline - FdStream::Clock::now();
  // Exactly zero time left already counts as passed.
  if (left <= FdStream::Clock::duration::zero()) return std::nullopt;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap of 2^30 ms, about 12.4 days, keeps the cast to int in range. A deadline further away
  // loses nothing, because read_exact takes the early timeout as a reason to compute the remaining
  // time again.
  return static_cast<int>(std::min<long long>(ms, 1LL << 30));
}

// Waits until `fd` is ready for `events`. False with errno set on failure or timeout (ETIMEDOUT).
bool wait_ready(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // poll() also returns a positive count for an error or a hang-up on the descriptor. That is
    // reported as ready on purpose of the callers: their next read or send then yields the actual
    // error or the end of input.
    if (r > 0) return true;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // An interrupted poll starts again with the same timeout_ms, counted from the beginning.
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Loops until the buffer is full, since one read may return less than asked. The deadline is a
// fixed point in time, so all the reads of a call share it, and so do later calls while it stays
// set. An empty buffer succeeds without looking at the deadline or the descriptor.
Status FdStream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // A negative timeout makes poll() wait without limit, which is the case when no deadline is
    // set.
    int timeout_ms = -1;
    if (read_deadline_) {
      auto t = poll_timeout(*read_deadline_);
      if (!t) return fail(zv::os_error_text(ETIMEDOUT));
      timeout_ms = *t;
    }
    if (!wait_ready(fd_, POLLIN, timeout_ms)) {
      if (errno == ETIMEDOUT) continue;  // the deadline check above decides
      return fail(zv::os_error_text(errno));
    }
    const ssize_t n = ::read(fd_, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      // Readiness is only a hint: if the data is not there after all, the loop goes back to
      // waiting with a newly computed timeout instead of failing.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(zv::os_error_text(errno));
    }
    if (n == 0) return fail(std::string(kEarlyEnd));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Unlike the deadline in read_exact, the write timeout applies to each wait separately. With a
// timeout of 5 s, a peer that takes a few bytes every 4 s never triggers it, however long the
// whole transfer lasts.
Status FdStream::write_all(std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  // Starts by assuming a socket. If the first send() answers ENOTSOCK, nothing has been sent yet,
  // so the loop repeats the same range with write() and stays with it for the rest of this call.
  bool socket = true;
  while (sent < data.size()) {
    const int timeout_ms = write_timeout_ ? static_cast<int>(write_timeout_->count()) : -1;
    if (!wait_ready(fd_, POLLOUT, timeout_ms)) return fail(zv::os_error_text(errno));
    ssize_t n;
    if (socket) {
      // No SIGPIPE when the peer has gone: the caller gets EPIPE as an error text instead.
      n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd_, data.data() + sent, data.size() - sent);
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(zv::os_error_text(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Strict record parsing

namespace {

// Parses a whole text. Repeated members are refused in the record's own objects (the root and, for a
// request, the action object); documents carried inside a record keep the usual last-one-wins.
Result<json> parse_record(std::string_view text, bool action_is_record) {
  // One open object or array. Whether it is strict is settled when it opens, and keys is filled
  // only for strict levels. last_key names the member whose value is being parsed at the moment.
  struct Level {
    bool object = false;
    bool strict = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Level> stack;
  // Only noted during the parse and judged after it, since the callback's result filters values
  // and does not stop the parser. Text that is both malformed and has a repeated member therefore
  // reports the syntax error.
  bool repeated = false;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        // The action object opens while only the root is on the stack and the root's last key is
        // "action". So {"action":{"a":1,"a":2}} is refused, while
        // {"action":{"config":{"a":1,"a":2}}} passes with a = 2, because config opens at a stack
        // depth of two.
        bool strict = stack.empty() || (action_is_record && stack.size() == 1 && stack.back().object &&
                                        stack.back().last_key == "action");
        stack.push_back(Level{true, strict, {}, {}});
        break;
      }
      case json::parse_event_t::array_start:
        // Arrays get a level of their own, never strict, so that an object inside one is not
        // mistaken for a direct member of the root.
        stack.push_back(Level{});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          auto& level = stack.back();
          const auto& name = parsed.get_ref<const std::string&>();
          if (level.strict && !level.keys.insert(name).second) repeated = true;
          level.last_key = name;
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), callback);
    if (repeated) return fail("duplicate field");
    return value;
  } catch (const std::exception& e) {
    // The JSON library reports bad syntax by throwing; here that becomes an ordinary error text,
    // so callers need no exception handling.
    return fail(e.what());
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", zv::kind_name(v), expected);
}

// Parsed non-negative literals are stored as unsigned; the second branch covers signed values,
// such as those built in code from an int. A negative number or a float, even 5.0, gives none.
std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Null is a success that holds no value, which is different from the error returned for a number
// or an object. Callers must test the Result first and the optional inside it second.
Result<std::optional<std::string>> read_optional_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::move(s).take_error();
  return std::optional<std::string>(std::move(*s));
}

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string unknown_field(std::string_view field, std::string_view expected) {
  return fmt::format("unknown field `{}`, expected {}", field, expected);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Credentials

ordered_json Credentials::to_json() const {
  ordered_json out = ordered_json::object();
  // The key is written as an array of numbers, one per byte, which is the form from_json requires.
  ordered_json bytes = ordered_json::array();
  for (auto b : key) bytes.push_back(b);
  out["key"] = std::move(bytes);
  return out;
}

std::string Credentials::to_text() const { return to_json().dump(); }

// Accepts exactly one member, `key`, with exactly 32 integers from 0 to 255. Anything extra is
// refused even when the key itself is fine.
Result<Credentials> Credentials::from_json(const json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct Credentials"));
  const json* bytes = nullptr;
  for (const auto& [name, member] : value.items()) {
    if (name != "key") return fail(unknown_field(name, "`key`"));
    bytes = &member;
  }
  if (!bytes) return fail(missing("key"));
  if (!bytes->is_array()) return fail(invalid_type(*bytes, "an array of 32 bytes"));
  // The length must be settled before the loop below, which indexes 32 elements without looking at
  // the size again.
  if (bytes->size() != 32) return fail(fmt::format("invalid length {}, expected an array of 32 bytes", bytes->size()));
  Credentials out;
  for (std::size_t i = 0; i < 32; ++i) {
    const auto n = as_u64((*bytes)[i]);
    // Tested before the cast, because 256 would otherwise silently become 0.
    if (!n || *n > 255) return fail(invalid_type((*bytes)[i], "u8"));
    out.key[i] = static_cast<std::uint8_t>(*n);
  }
  return out;
}

Result<Credentials> Credentials::from_text(std::string_view text) {
  // The false flag leaves only the root object strict, which is enough here: a second `key` is
  // refused instead of replacing the first.
  auto value = parse_record(text, false);
  if (!value) return std::move(value).take_error();
  return from_json(*value);
}

// ---------------------------------------------------------------------------------------------------
// Action

namespace {

// Used only in the error for an unknown tag. The dispatch in Action::from_json does not read it,
// so a new variant has to be added in both places.
constexpr std::string_view kVariants =
    "`status`, `protect_switch`, `finish_switch`, `start`, `heartbeat`, `stop`, `arm`, `release`";

// The members of one variant with members. Every listed member is required, no other is allowed.
struct Fields {
  // The pointers borrow from the object given to read_fields and are valid only while it lives.
  // After a success the allowed members are set and the others are still null, so a caller may
  // dereference only the names it asked for.
  const json* session = nullptr;
  const json* arm = nullptr;
  const json* config = nullptr;
  const json* kill_switch = nullptr;
};

// Sorts the members of an action object into Fields by name and checks them against `allowed`.
// Only presence is checked here; the types are left to the caller, and a member that is null still
// counts as present.
Result<Fields> read_fields(const json& object, std::initializer_list<std::string_view> allowed,
                           std::string_view expected) {
  Fields f;
  for (const auto& [name, member] : object.items()) {
    // The tag has already been read by Action::from_json and is not among the allowed names, so it
    // has to be skipped or every action would fail.
    if (name == "action") continue;
    bool known = false;
    for (auto a : allowed) known = known || a == name;
    if (!known) return fail(unknown_field(name, expected));
    if (name == "session") f.session = &member;
    if (name == "arm") f.arm = &member;
    if (name == "config") f.config = &member;
    if (name == "kill_switch") f.kill_switch = &member;
  }
  for (auto a : allowed) {
    // The last arm of this chain stands for kill_switch, so any other name ends up there. A new
    // member needs its own arm here as well as its own line in the loop above. The order of
    // `allowed` decides which missing member is reported first.
    const json* p = a == "session" ? f.session : a == "arm" ? f.arm : a == "config" ? f.config : f.kill_switch;
    if (!p) return fail(missing(a));
  }
  return f;
}

// Shared by the variants whose single member is the session: V must be constructible from one
// string in braces and be an alternative of Action's variant.
template <class V>
Result<Action> session_only(const json& object) {
  auto f = read_fields(object, {"session"}, "`session`");
  if (!f) return std::move(f).take_error();
  auto session = read_string(*f->session);
  if (!session) return std::move(session).take_error();
  return Action{V{std::move(*session)}};
}

}  // namespace

// Writes the form that from_json reads back: the tag under "action", with the variant's members
// beside it in the same object.
ordered_json Action::to_json() const {
  ordered_json out = ordered_json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Status>) {
          out["action"] = "status";
        } else if constexpr (std::is_same_v<T, ProtectSwitch>) {
          out["action"] = "protect_switch";
        } else if constexpr (std::is_same_v<T, FinishSwitch>) {
          out["action"] = "finish_switch";
          out["session"] = v.session;
          out["arm"] = v.arm;
        } else if constexpr (std::is_same_v<T, Start>) {
          out["action"] = "start";
          out["config"] = ordered_json(v.config);
          out["session"] = v.session;
          out["kill_switch"] = v.kill_switch;
        } else if constexpr (std::is_same_v<T, Heartbeat>) {
          out["action"] = "heartbeat";
          out["session"] = v.session;
        } else if constexpr (std::is_same_v<T, Stop>) {
          out["action"] = "stop";
          out["session"] = v.session;
        } else if constexpr (std::is_same_v<T, Arm>) {
          out["action"] = "arm";
          out["session"] = v.session;
        } else {
          // This branch takes every alternative not named above. A new variant without its own
          // branch would be written as a release, and the compiler would not complain.
          out["action"] = "release";
        }
      },
      value);
  return out;
}

// Reads the tag first, then hands the same object to the reader for that variant. Variants with
// members refuse unknown ones.
Result<Action> Action::from_json(const json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum Action"));
  auto tag_it = value.find("action");
  if (tag_it == value.end()) return fail(missing("action"));
  if (!tag_it->is_string()) return fail(invalid_type(*tag_it, "variant identifier"));
  // A reference into `value`, which outlives every use of it here.
  const auto& tag = tag_it->get_ref<const std::string&>();

  // Variants without members ignore whatever else the object holds.
  if (tag == "status") return Action{Status{}};
  if (tag == "protect_switch") return Action{ProtectSwitch{}};
  if (tag == "release") return Action{Release{}};
  if (tag == "heartbeat") return session_only<Heartbeat>(value);
  if (tag == "stop") return session_only<Stop>(value);
  if (tag == "arm") return session_only<Arm>(value);
  if (tag == "finish_switch") {
    auto f = read_fields(value, {"session", "arm"}, "`session` or `arm`");
    if (!f) return std::move(f).take_error();
    // Members are checked in a fixed order, so when both have a wrong type the error is about the
    // session.
    auto session = read_string(*f->session);
    if (!session) return std::move(session).take_error();
    auto arm = read_bool(*f->arm);
    if (!arm) return std::move(arm).take_error();
    return Action{FinishSwitch{std::move(*session), *arm}};
  }
  if (tag == "start") {
    auto f = read_fields(value, {"config", "session", "kill_switch"}, "one of `config`, `session`, `kill_switch`");
    if (!f) return std::move(f).take_error();
    auto session = read_string(*f->session);
    if (!session) return std::move(session).take_error();
    auto kill_switch = read_bool(*f->kill_switch);
    if (!kill_switch) return std::move(kill_switch).take_error();
    // The config is passed on as whatever JSON value it was; nothing here looks into it.
    return Action{Start{*f->config, std::move(*session), *kill_switch}};
  }
  return fail(fmt::format("unknown variant `{}`, expected one of {}", tag, kVariants));
}

// ---------------------------------------------------------------------------------------------------
// Request

ordered_json Request::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["time"] = time;
  out["action"] = action.to_json();
  return out;
}

// Reads a request in three passes: strict parse, a closed set of member names, then the types.
// Unknown members are an error here, whereas Response::from_text ignores them.
Result<Request> Request::from_text(std::string_view text) {
  auto parsed = parse_record(text, true);
  if (!parsed) return std::move(parsed).take_error();
  const json& value = *parsed;
  if (!value.is_object()) return fail(invalid_type(value, "struct Request"));
  // Pointers into `parsed`; null means that the member was not seen.
  const json *id = nullptr, *time = nullptr, *action = nullptr;
  for (const auto& [name, member] : value.items()) {
    if (name == "id") id = &member;
    else if (name == "time") time = &member;
    else if (name == "action") action = &member;
    else return fail(unknown_field(name, "one of `id`, `time`, `action`"));
  }
  if (!id) return fail(missing("id"));
  if (!time) return fail(missing("time"));
  if (!action) return fail(missing("action"));
  Request out;
  auto id_text = read_string(*id);
  if (!id_text) return std::move(id_text).take_error();
  out.id = std::move(*id_text);
  // Only a JSON unsigned integer: a float or a negative number is refused, not converted.
  if (!time->is_number_unsigned()) return fail(invalid_type(*time, "u64"));
  out.time = time->get<std::uint64_t>();
  auto act = Action::from_json(*action);
  if (!act) return std::move(act).take_error();
  out.action = std::move(*act);
  return out;
}

// Gives the action a fresh id and the current time, the two values ReplayGuard::accept judges.
// Sending the same Request twice would repeat the id and be refused as a replay while that id is
// remembered, so a retry needs a new call.
Result<Request> new_request(Action action) {
  auto id = random_id();
  if (!id) return std::move(id).take_error();
  // Filled in place: moving a finished Request into the result makes GCC's optimiser believe members
  // of the action's variant may be read uninitialised.
  Result<Request> out{Request{}};
  Request& request = *out;
  request.id = std::move(*id);
  request.time = now();
  request.action = std::move(action);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Response

ordered_json Response::to_json() const {
  // These optional texts are always written, with null for an absent value.
  auto opt = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["protocol"] = protocol;
  out["running"] = running;
  out["ready"] = ready;
  out["session"] = opt(session);
  out["error"] = opt(error);
  out["logs"] = logs;
  // The digests are left out altogether when absent, not written as null. Response::from_text
  // accepts both forms.
  if (core_sha256) out["core_sha256"] = *core_sha256;
  if (helper_sha256) out["helper_sha256"] = *helper_sha256;
  out["blocking"] = blocking;
  out["protection_requested"] = protection_requested;
  out["protection_error"] = opt(protection_error);
  return out;
}

// Only id, protocol and running are required; any other member missing from the text keeps the
// default that Response gives it.
Result<Response> Response::from_text(std::string_view text) {
  auto parsed = parse_record(text, false);
  if (!parsed) return std::move(parsed).take_error();
  const json& value = *parsed;
  if (!value.is_object()) return fail(invalid_type(value, "struct Response"));
  Response out;
  bool have_id = false, have_protocol = false, have_running = false;
  // Not a structured binding: the lambdas below use the member, which clang 14 cannot capture.
  for (const auto& item : value.items()) {
    const std::string& name = item.key();
    const json& member = item.value();
    // Starts as success, so a member that no branch handles passes the check at the end of the
    // loop body.
    Status st;
    // These helpers return a Status instead of leaving the function, and they change the
    // destination only when the value has the right type.
    auto take_bool = [&](bool& dst) {
      auto b = read_bool(member);
      if (!b) return Status(std::move(b).take_error());
      dst = *b;
      return Status();
    };
    auto take_opt = [&](std::optional<std::string>& dst) {
      auto s = read_optional_string(member);
      if (!s) return Status(std::move(s).take_error());
      dst = std::move(*s);
      return Status();
    };
    if (name == "id") {
      auto s = read_string(member);
      if (!s) return std::move(s).take_error();
      out.id = std::move(*s);
      have_id = true;
    } else if (name == "protocol") {
      auto n = member.is_number_unsigned() ? std::optional<std::uint64_t>(member.get<std::uint64_t>()) : std::nullopt;
      // The range is tested before the cast: 4294967296 would otherwise turn into 0.
      if (!n || *n > 0xFFFFFFFFu) return fail(invalid_type(member, "u32"));
      out.protocol = static_cast<std::uint32_t>(*n);
      have_protocol = true;
    } else if (name == "running") {
      st = take_bool(out.running);
      // Set even if the value had a wrong type. That does no harm, as the failed status ends the
      // function before the flag is looked at.
      have_running = true;
    } else if (name == "ready") {
      st = take_bool(out.ready);
    } else if (name == "blocking") {
      st = take_bool(out.blocking);
    } else if (name == "protection_requested") {
      st = take_bool(out.protection_requested);
    } else if (name == "session") {
      st = take_opt(out.session);
    } else if (name == "error") {
      st = take_opt(out.error);
    } else if (name == "protection_error") {
      st = take_opt(out.protection_error);
    } else if (name == "core_sha256") {
      st = take_opt(out.core_sha256);
    } else if (name == "helper_sha256") {
      st = take_opt(out.helper_sha256);
    } else if (name == "logs") {
      // Unlike the optional texts, logs may not be null, and a single line that is not a string
      // fails the whole response.
      if (!member.is_array()) return fail(invalid_type(member, "a sequence"));
      for (const auto& line : member) {
        auto s = read_string(line);
        if (!s) return std::move(s).take_error();
        out.logs.push_back(std::move(*s));
      }
    }
    // Other members come from a newer daemon and are ignored.
    if (!st) return std::move(st).take_error();
  }
  if (!have_id) return fail(missing("id"));
  if (!have_protocol) return fail(missing("protocol"));
  if (!have_running) return fail(missing("running"));
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Sealing

namespace {

// Lets a unique_ptr own the OpenSSL context, so each early return in seal and open frees it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Returns ciphertext followed by the tag.
Result<std::vector<std::uint8_t>> seal(const Key& key, std::string_view label,
                                       const std::array<std::uint8_t, kNonceSize>& nonce, std::string_view plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("native.tunEncryptFailed");
  // Initialisation takes two steps because the nonce length must be set after the cipher is chosen
  // and before the nonce itself is handed over.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
    return fail("native.tunEncryptFailed");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return fail("native.tunCredentialsInvalid");
  // GCM does not pad, so the ciphertext is as long as the plaintext and the tag follows it
  // directly.
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  // A null output pointer feeds the label in as additional authenticated data: it is covered by
  // the tag but not sent. A frame sealed under one label therefore does not open under another.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(label), static_cast<int>(label.size())) != 1)
    return fail("native.tunEncryptFailed");
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
      return fail("native.tunEncryptFailed");
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return fail("native.tunEncryptFailed");
  written += len;
  // The tag can be fetched only after the final call. The size check comes first so that the tag
  // lands exactly in the space kept for it at the end of `out`.
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + written) != 1)
    return fail("native.tunEncryptFailed");
  return out;
}

// `body` is nonce, ciphertext and tag.
Result<std::string> open(const Key& key, std::string_view label, std::span<std::uint8_t> body) {
  // The body must hold at least a nonce and a tag, since the sizes below are unsigned and would
  // wrap. read_frame compares the length with kMinFrame before it calls this.
  const auto nonce = body.subspan(0, kNonceSize);
  const auto sealed = body.subspan(kNonceSize);
  const auto ciphertext = sealed.first(sealed.size() - kTagSize);
  const auto tag = sealed.last(kTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("native.tunAuthFailed");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
    return fail("native.tunAuthFailed");
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return fail("native.tunCredentialsInvalid");
  int len = 0;
  // The label has to go in before the ciphertext, just as seal does it, or the computed tag will
  // differ.
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(label), static_cast<int>(label.size())) != 1)
    return fail("native.tunAuthFailed");
  std::string plain(ciphertext.size(), '\0');
  int got = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1)
      return fail("native.tunAuthFailed");
    got = len;
  }
  // The expected tag must be set before the final call, which compares it. OpenSSL takes it
  // through a non-const pointer, which is why `body` is a span of mutable bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return fail("native.tunAuthFailed");
  // Until this call succeeds the decrypted bytes are unverified. On failure `plain` is discarded,
  // so altered data, a wrong key or a wrong label never gives the caller any text.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + got, &len) != 1)
    return fail("native.tunAuthFailed");
  return plain;
}

}  // namespace

// Sealing is finished before the first byte is written, so a failure there leaves the stream
// untouched. A failure between the three writes leaves a partial frame behind, after which the
// peer can no longer find the start of the next one.
Status write_frame(Stream& stream, const Key& key, std::string_view label, std::string_view plaintext) {
  if (plaintext.size() > kMaxPlaintext) return fail("native.tunRequestTooLarge");
  std::array<std::uint8_t, kNonceSize> nonce{};
  // Each frame needs its own nonce: repeating one under the same key breaks both the secrecy and
  // the authentication of GCM.
  if (auto st = secure_random(nonce); !st) return st;
  auto sealed = seal(key, label, nonce, plaintext);
  if (!sealed) return std::move(sealed).take_error();
  // Counts nonce, ciphertext and tag but not the four header bytes. It is sent with the highest
  // byte first: 300 is 0x12C and goes out as 0, 0, 1, 44.
  const auto length = static_cast<std::uint32_t>(kNonceSize + sealed->size());
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                           static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if (auto st = stream.write_all(header); !st) return st;
  if (auto st = stream.write_all(nonce); !st) return st;
  return stream.write_all(*sealed);
}

// Takes exactly one frame from the stream and returns its plaintext. After a refused length the
// body is still unread, so the stream is not at a frame boundary.
Result<std::string> read_frame(Stream& stream, const Key& key, std::string_view label) {
  std::array<std::uint8_t, 4> header{};
  if (auto st = stream.read_exact(header); !st) return std::move(st).take_error();
  // Widened to 32 bits before shifting, so that a first byte of 128 or more does not reach the
  // sign bit of an int. Header bytes 0, 0, 1, 44 give 256 + 44 = 300.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before anything is allocated for the body.
  if (length < kMinFrame || length > kMaxFrame) return fail("native.tunMessageLengthInvalid");
  std::vector<std::uint8_t> body(length);
  if (auto st = stream.read_exact(body); !st) return std::move(st).take_error();
  return open(key, label, body);
}

// ---------------------------------------------------------------------------------------------------
// Randomness and identifiers

Status secure_random(std::span<std::uint8_t> buffer) {
  // getrandom() may be interrupted or return fewer bytes than asked, hence the loop. On failure
  // the buffer may be partly filled and must not be used.
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + got, buffer.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(zv::os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> random_id() {
  std::array<std::uint8_t, 16> raw{};
  if (auto st = secure_random(raw); !st) return std::move(st).take_error();
  // Sixteen bytes become 32 hex digits, the length valid_id demands.
  return zv::hex_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// ---------------------------------------------------------------------------------------------------
// Replay guard

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Exactly 32 hex digits, in either case. The fixed length also bounds the size of each key that
// ReplayGuard stores.
bool valid_id(std::string_view id) noexcept {
  if (id.size() != 32) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Reads both clocks and passes them on; the longer overload takes them as arguments, so its result
// depends only on its inputs and the ids seen so far.
bool ReplayGuard::accept(std::string_view id, std::uint64_t time) { return accept(id, time, now(), Clock::now()); }

// The wall clock judges the request's time stamp, while the other clock measures how long an id
// has been remembered. Only an admitted request is recorded, so a refused one takes up no room.
bool ReplayGuard::accept(std::string_view id, std::uint64_t time, std::uint64_t wall, Clock::time_point mono) {
  // Ids are forgotten only here, at the next admission; only whole seconds of age count.
  std::erase_if(seen_, [&](const auto& entry) {
    // The cast drops fractions, so an age of 9.9 s counts as 9. The memory has to outlast the time
    // window: a request stamped kMaxSkew ahead stays acceptable for twice kMaxSkew, and forgetting
    // its id sooner would let it in again.
    return std::chrono::duration_cast<std::chrono::seconds>(mono - entry.second) >= kForgetAfter;
  });
  if (!valid_id(id)) return false;
  // Subtracts the smaller from the larger because the values are unsigned: with wall 100 and time
  // 130 the skew is 30, while 100 - 130 would wrap. A skew of exactly kMaxSkew is still accepted.
  const std::uint64_t skew = wall > time ? wall - time : time - wall;
  if (skew > kMaxSkew) return false;
  std::string key(id);
  // A repeated id is refused without renewing its entry, so repeats do not extend how long it is
  // remembered.
  if (seen_.contains(key)) return false;
  // When full, new requests are refused until old ids expire. Dropping an old id to make room
  // would allow that request to be replayed.
  if (seen_.size() >= kCapacity) return false;
  seen_.emplace(std::move(key), mono);
  return true;
}

}  // namespace protocol
