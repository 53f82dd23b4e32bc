/*
 * Turns the LAN records into JSON and back, and reads the parameters of two URL queries. Writers
 * build an insertion-ordered object, nest the writers of inner records, and reach text through
 * `dump`. Readers list a record's fields as `Field` entries whose callbacks fill a local struct,
 * hand that list to the JSON reader, and come out as either the record or a `ReadError`. Query
 * readers go another way: `split_query` cuts the text and decodes it with `form_decode`, then the
 * key checks run, and a failure is a plain string. There is no shared state, so calls are
 * independent of one another.
 */
#include "messages.hpp"

#include <charconv>
#include <fmt/format.h>

namespace lan_service {

using json_read::Field;
using json_read::Reader;

namespace protocol {

// The switch has no default label, so a compiler can warn when a new enumerator lacks a name.
// `Unknown` and values outside the enumeration both end at the last return.
std::string_view device_type_name(DeviceType t) {
  switch (t) {
    case DeviceType::Desktop: return "desktop";
    case DeviceType::Laptop: return "laptop";
    case DeviceType::Phone: return "phone";
    case DeviceType::Tablet: return "tablet";
    case DeviceType::Server: return "server";
    case DeviceType::Tv: return "tv";
    case DeviceType::Unknown: break;
  }
  return "unknown";
}

// Two spellings fold into an existing type, so a read followed by a write isn't always the same
// text: "mobile" becomes `Phone` and is written back as "phone", and "headless" comes back as
// "server".
DeviceType device_type_from(std::string_view s) {
  if (s == "desktop") return DeviceType::Desktop;
  if (s == "laptop") return DeviceType::Laptop;
  if (s == "phone" || s == "mobile") return DeviceType::Phone;
  if (s == "tablet") return DeviceType::Tablet;
  if (s == "server" || s == "headless") return DeviceType::Server;
  if (s == "tv") return DeviceType::Tv;
  return DeviceType::Unknown;
}

std::string_view protocol_name(TransportProtocol p) { return p == TransportProtocol::Http ? "http" : "https"; }

}  // namespace protocol

namespace transfer {

std::string_view direction_name(Direction d) { return d == Direction::Send ? "send" : "receive"; }

std::string_view state_name(TransferState s) {
  switch (s) {
    case TransferState::Pending: return "PENDING";
    case TransferState::WaitingApproval: return "WAITING_APPROVAL";
    case TransferState::Transferring: return "TRANSFERRING";
    case TransferState::Paused: return "PAUSED";
    case TransferState::Completed: return "COMPLETED";
    case TransferState::Failed: return "FAILED";
    case TransferState::Canceled: return "CANCELED";
  }
  // Reached only by a value outside the enumeration, which is then shown as a failed transfer.
  return "FAILED";
}

}  // namespace transfer

// ---- writing ------------------------------------------------------------------------------------

namespace {

// Leaves the key out when there is no value, whereas `put_nullable` keeps the key and writes null.
// The choice between them is part of each record's format: the device and file records use this
// one, the task, progress, history and trusted-device records use the other.
template <class T>
void put_optional(ojson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}
template <class T>
void put_nullable(ojson& o, const char* key, const std::optional<T>& v) {
  if (v)
    o[key] = *v;
  else
    o[key] = nullptr;
}

}  // namespace

std::string dump(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

ojson to_json(const protocol::DeviceInfo& v) {
  ojson o = ojson::object();
  o["alias"] = v.alias;
  o["version"] = v.version;
  put_optional(o, "deviceModel", v.device_model);
  // An absent type leaves the key out, while a present `Unknown` is written as "unknown", so the
  // two cases stay distinct for the other side.
  if (v.device_type) o["deviceType"] = std::string(protocol::device_type_name(*v.device_type));
  o["fingerprint"] = v.fingerprint;
  put_optional(o, "port", v.port);
  if (v.protocol) o["protocol"] = std::string(protocol::protocol_name(*v.protocol));
  put_optional(o, "download", v.download);
  return o;
}

ojson to_json(const protocol::FileMetadata& v) {
  ojson o = ojson::object();
  put_optional(o, "modified", v.modified);
  put_optional(o, "accessed", v.accessed);
  return o;
}

ojson to_json(const protocol::FileDto& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["fileName"] = v.file_name;
  o["size"] = v.size;
  o["fileType"] = v.file_type;
  put_optional(o, "sha256", v.sha256);
  put_optional(o, "preview", v.preview);
  if (v.metadata) o["metadata"] = to_json(*v.metadata);
  return o;
}

ojson to_json(const protocol::PrepareUploadRequest& v) {
  ojson files = ojson::object();
  // The object key comes from the map, not from the record's own `id`; whoever fills the map has
  // to keep the two equal. The map is unordered, so the order of the files in the text can differ
  // between runs.
  for (const auto& [k, f] : v.files) files[k] = to_json(f);
  ojson o = ojson::object();
  o["info"] = to_json(v.info);
  o["files"] = std::move(files);
  return o;
}

ojson to_json(const protocol::PrepareUploadResponse& v) {
  ojson files = ojson::object();
  for (const auto& [k, t] : v.files) files[k] = t;
  ojson o = ojson::object();
  o["sessionId"] = v.session_id;
  o["files"] = std::move(files);
  return o;
}

// The announcement is flat: `announce` is added to the device's own keys instead of standing
// beside a nested "info" object as in the request records. `read_multicast_announce` has to undo
// this merge.
ojson to_json(const protocol::MulticastAnnounce& v) {
  ojson o = to_json(v.info);
  o["announce"] = v.announce;
  return o;
}

ojson to_json(const messages::TextRequest& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["info"] = to_json(v.info);
  o["text"] = v.text;
  return o;
}

ojson to_json(const messages::SyncRequest& v) {
  ojson o = ojson::object();
  o["info"] = to_json(v.info);
  return o;
}

ojson to_json(const messages::SyncResponse& v) {
  ojson o = ojson::object();
  o["payload"] = v.payload;
  return o;
}

ojson to_json(const transport::UploadAck& v) {
  ojson o = ojson::object();
  o["received"] = v.received;
  return o;
}

ojson to_json(const transfer::TransferTask& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["direction"] = std::string(transfer::direction_name(v.direction));
  o["peerAlias"] = v.peer_alias;
  o["peerFingerprint"] = v.peer_fingerprint;
  o["fileName"] = v.file_name;
  o["size"] = v.size;
  o["state"] = std::string(transfer::state_name(v.state));
  put_nullable(o, "savePath", v.save_path);
  return o;
}

ojson to_json(const transfer::Progress& v) {
  ojson o = ojson::object();
  o["taskId"] = v.task_id;
  o["bytesDone"] = v.bytes_done;
  o["bytesTotal"] = v.bytes_total;
  o["speedBps"] = v.speed_bps;
  put_nullable(o, "etaSecs", v.eta_secs);
  return o;
}

// `direction` and `state` are already strings in this record and go out unchanged, unlike in
// `TransferTask`, where enum values are turned into names here.
ojson to_json(const storage::HistoryRow& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["direction"] = v.direction;
  o["peerAlias"] = v.peer_alias;
  o["peerFingerprint"] = v.peer_fingerprint;
  o["fileName"] = v.file_name;
  o["size"] = v.size;
  o["state"] = v.state;
  put_nullable(o, "finishedAt", v.finished_at);
  put_nullable(o, "savePath", v.save_path);
  put_nullable(o, "text", v.text);
  return o;
}

ojson to_json(const storage::TrustedRow& v) {
  ojson o = ojson::object();
  o["fingerprint"] = v.fingerprint;
  o["alias"] = v.alias;
  put_nullable(o, "platform", v.platform);
  o["autoAccept"] = v.auto_accept;
  return o;
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

// The returned field keeps a reference to `out`, so the target must outlive the `record` call that
// runs the callback. The readers below meet this by declaring the record before the field list in
// the same function.
Field req_string(std::string_view key, std::string& out) {
  return {key, true, [&out](Reader& r) { out = r.string(); }};
}
// A key that is present with null ends up the same as a missing key: the optional is empty.
Field opt_string(std::string_view key, std::optional<std::string>& out) {
  return {key, false, [&out](Reader& r) {
            if (r.null())
              out.reset();
            else
              out = r.string();
          }};
}

protocol::DeviceInfo device_info(Reader& r) {
  protocol::DeviceInfo d;
  Field fields[] = {
      req_string("alias", d.alias),
      req_string("version", d.version),
      opt_string("deviceModel", d.device_model),
      {"deviceType", false,
       [&d](Reader& r) {
         // A name that isn't recognised is accepted as `Unknown`, so a new kind of device can
         // still be read. The "protocol" field below is stricter and refuses an unknown name.
         if (r.null())
           d.device_type.reset();
         else
           d.device_type = protocol::device_type_from(r.variant_name());
       }},
      req_string("fingerprint", d.fingerprint),
      {"port", false,
       [&d](Reader& r) {
         if (r.null())
           d.port.reset();
         else
           d.port = r.u16();
       }},
      {"protocol", false,
       [&d](Reader& r) {
         if (r.null()) {
           d.protocol.reset();
           return;
         }
         // The name is kept in a variable because it is needed again for the error text. Matching
         // is exact, so "HTTPS" is refused.
         std::string name = r.variant_name();
         if (name == "http")
           d.protocol = protocol::TransportProtocol::Http;
         else if (name == "https")
           d.protocol = protocol::TransportProtocol::Https;
         else
           r.data_error(fmt::format("unknown variant `{}`, expected `http` or `https`", name));
       }},
      {"download", false,
       [&d](Reader& r) {
         if (r.null())
           d.download.reset();
         else
           d.download = r.boolean();
       }},
  };
  r.record("DeviceInfo", fields);
  return d;
}

protocol::FileMetadata file_metadata(Reader& r) {
  protocol::FileMetadata m;
  Field fields[] = {opt_string("modified", m.modified), opt_string("accessed", m.accessed)};
  r.record("FileMetadata", fields);
  return m;
}

// The id is taken as it stands and isn't compared with the key under which a request lists the
// file.
protocol::FileDto file_dto(Reader& r) {
  protocol::FileDto f;
  Field fields[] = {
      req_string("id", f.id),
      req_string("fileName", f.file_name),
      {"size", true, [&f](Reader& r) { f.size = r.u64(); }},
      req_string("fileType", f.file_type),
      opt_string("sha256", f.sha256),
      opt_string("preview", f.preview),
      {"metadata", false,
       [&f](Reader& r) {
         if (r.null())
           f.metadata.reset();
         else
           f.metadata = file_metadata(r);
       }},
  };
  r.record("FileDto", fields);
  return f;
}

// `body` is a plain function pointer, so a lambda passed here can't capture anything. Such callers
// must also name `T` explicitly, since it can't be deduced from a lambda; `&device_info` needs no
// such help.
template <class T>
ReadResult<T> run(std::string_view text, T (*body)(Reader&)) {
  return json_read::read_document<T>(text, body);
}

}  // namespace

ReadResult<protocol::DeviceInfo> read_device_info(std::string_view text) { return run(text, &device_info); }

ReadResult<protocol::PrepareUploadRequest> read_prepare_upload_request(std::string_view text) {
  return run<protocol::PrepareUploadRequest>(text, [](Reader& r) {
    protocol::PrepareUploadRequest q;
    Field fields[] = {
        {"info", true, [&q](Reader& r) { q.info = device_info(r); }},
        {"files", true,
         [&q](Reader& r) {
           // Clearing first makes this callback set the map instead of adding to it, whatever the
           // map held before.
           q.files.clear();
           // `insert_or_assign` lets a later entry replace an earlier one with the same key, where
           // `insert` would keep the first.
           r.map([&q](Reader& r, std::string key) { q.files.insert_or_assign(std::move(key), file_dto(r)); });
         }},
    };
    r.record("PrepareUploadRequest", fields);
    return q;
  });
}

ReadResult<protocol::PrepareUploadResponse> read_prepare_upload_response(std::string_view text) {
  return run<protocol::PrepareUploadResponse>(text, [](Reader& r) {
    protocol::PrepareUploadResponse p;
    Field fields[] = {
        req_string("sessionId", p.session_id),
        {"files", true,
         [&p](Reader& r) {
           p.files.clear();
           r.map([&p](Reader& r, std::string key) { p.files.insert_or_assign(std::move(key), r.string()); });
         }},
    };
    r.record("PrepareUploadResponse", fields);
    return p;
  });
}

ReadResult<protocol::MulticastAnnounce> read_multicast_announce(std::string_view text) {
  // Step one takes "announce" and keeps every other entry's raw text; step two reads those entries as
  // a DeviceInfo of their own.
  auto first = run<std::pair<std::optional<bool>, std::string>>(text, [](Reader& r) {
    std::optional<bool> announce;
    // Collects the other entries as a new object. For example,
    // {"alias":"A","announce":true,"port":5} leaves {"alias":"A","port":5}.
    std::string rest = "{";
    r.raw_object("struct MulticastAnnounce", [&](Reader& r, std::string key, std::string_view raw_key) {
      if (key == "announce") {
        if (announce) r.data_error("duplicate field `announce`");
        announce = r.boolean();
        return;
      }
      // The value is copied as raw text without being interpreted, so unknown keys and repeated
      // device keys reach the second read unchanged and are judged there by the same rules as a
      // plain `DeviceInfo`.
      std::string_view raw = r.skip_value();
      // The text starts as a single "{", so a length above 1 means an entry is already there and a
      // comma must come first. This also avoids a stray comma when `announce` is the first key.
      if (rest.size() > 1) rest += ',';
      rest.append(raw_key);
      rest += ':';
      rest.append(raw);
    });
    // This can be checked only after the whole object has been walked, since the key may stand
    // anywhere in it.
    if (!announce) r.data_error("missing field `announce`");
    rest += '}';
    return std::make_pair(announce, std::move(rest));
  });
  // The two results have different value types, so the error is taken out and wrapped again in
  // this function's result type. A problem with `announce` is reported before one in the device
  // fields, because the second read hasn't started yet.
  if (!json_read::ok(first)) return std::get<ReadError>(std::move(first));
  auto& [announce, rest] = std::get<0>(first);
  auto info = read_device_info(rest);
  if (!json_read::ok(info)) return std::get<ReadError>(std::move(info));
  return protocol::MulticastAnnounce{std::get<0>(std::move(info)), *announce};
}

ReadResult<messages::TextRequest> read_text_request(std::string_view text) {
  return run<messages::TextRequest>(text, [](Reader& r) {
    messages::TextRequest t;
    Field fields[] = {
        req_string("id", t.id),
        {"info", true, [&t](Reader& r) { t.info = device_info(r); }},
        req_string("text", t.text),
    };
    r.record("TextRequest", fields);
    return t;
  });
}

ReadResult<messages::SyncRequest> read_sync_request(std::string_view text) {
  return run<messages::SyncRequest>(text, [](Reader& r) {
    messages::SyncRequest s;
    Field fields[] = {{"info", true, [&s](Reader& r) { s.info = device_info(r); }}};
    r.record("SyncRequest", fields);
    return s;
  });
}

ReadResult<messages::SyncResponse> read_sync_response(std::string_view text) {
  return run<messages::SyncResponse>(text, [](Reader& r) {
    messages::SyncResponse s;
    Field fields[] = {req_string("payload", s.payload)};
    r.record("SyncResponse", fields);
    return s;
  });
}

ReadResult<transport::UploadAck> read_upload_ack(std::string_view text) {
  return run<transport::UploadAck>(text, [](Reader& r) {
    transport::UploadAck a;
    Field fields[] = {{"received", true, [&a](Reader& r) { a.received = r.u64(); }}};
    r.record("UploadAck", fields);
    return a;
  });
}

// ---- URL queries --------------------------------------------------------------------------------

std::string form_decode(std::string_view s) {
  // Percent decoding is finished before UTF-8 is checked, because one character may be spread over
  // several escapes: "%E2%82%AC" gives three bytes that form a single euro sign. Decoded bytes
  // aren't scanned again, so "%2B" yields a real plus and "%2541" yields "%41".
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both characters must be hex digits. With "%4G" the parser stops after the 4, the end
      // pointer doesn't match, and the percent sign is copied alone; "4" and "G" follow in the
      // next rounds as ordinary characters.
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        bytes.push_back(static_cast<char>(v));
        // Skips the two digits; the loop's own increment skips the percent sign.
        i += 2;
      } else {
        bytes.push_back(c);
      }
    } else {
      bytes.push_back(c);
    }
  }
  // Lossy UTF-8: every invalid sequence becomes U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  // Gives the length of the valid UTF-8 character starting at byte i, or 0 if there is none.
  auto valid_len = [&](std::size_t i) -> std::size_t {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The lead byte decides the length. C0 and C1 are left out because they could only begin
    // overlong forms of ASCII, and F5 and above because they would exceed U+10FFFF.
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n <= 1 || i + n > bytes.size()) return n == 1 ? 1 : 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses characters written with more bytes than needed, such as E0 80 80, values above
    // U+10FFFF, and the surrogates D800 to DFFF, which aren't valid in UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_len(i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a good character after a bad lead byte survives: C3 41
      // becomes U+FFFD followed by "A".
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Cuts at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
// Only the first "=" separates: "k=a=b" has the value "a=b". A key without "=" gets an empty
// value, and empty pieces such as in "a=1&&b=2" are skipped.
Pairs split_query(std::string_view q) {
  Pairs out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out.emplace_back(form_decode(k), form_decode(v));
  }
  return out;
}

// The text of the integer parser's failures, as the form reader reports them.
std::optional<std::string> parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  std::string_view digits = s;
  // One leading plus is allowed. In a query it has to be sent as "%2B", since a bare "+" has
  // already become a space and then fails the digit check.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  // Only digits remain here, so the one failure left is overflow, for example
  // 18446744073709551616, one above the largest 64-bit value.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (r.ec != std::errc()) return "number too large to fit in target type";
  return std::nullopt;
}

}  // namespace

std::variant<transport::UploadParams, std::string> read_upload_params(std::string_view query) {
  transport::UploadParams p;
  bool seen[4] = {false, false, false, false};
  // The order matters: the index picks the case in the switch below, and the first three keys are
  // the required ones checked at the end.
  static constexpr const char* keys[4] = {"sessionId", "fileId", "token", "offset"};
  // Pairs are handled in query order and the first problem ends the read, so a duplicate or a bad
  // offset is reported before a missing field.
  for (auto& [k, v] : split_query(query)) {
    int idx = -1;
    for (int i = 0; i < 4; ++i)
      if (k == keys[i]) idx = i;
    if (idx < 0) continue;
    if (seen[idx]) return fmt::format("duplicate field `{}`", keys[idx]);
    seen[idx] = true;
    switch (idx) {
      case 0: p.session_id = v; break;
      case 1: p.file_id = v; break;
      case 2: p.token = v; break;
      case 3: {
        std::uint64_t n = 0;
        // "offset=" with nothing after it is an error, while leaving the key out leaves `offset`
        // without a value.
        if (auto err = parse_u64(v, n)) return *err;
        p.offset = n;
        break;
      }
    }
  }
  // Presence is what counts, not content: "token=" passes with an empty string. If several are
  // missing, the first in key order is named.
  for (int i = 0; i < 3; ++i)
    if (!seen[i]) return fmt::format("missing field `{}`", keys[i]);
  return p;
}

std::variant<transport::CancelParams, std::string> read_cancel_params(std::string_view query) {
  transport::CancelParams p;
  bool seen = false;
  for (auto& [k, v] : split_query(query)) {
    if (k != "sessionId") continue;
    if (seen) return std::string("duplicate field `sessionId`");
    seen = true;
    p.session_id = v;
  }
  // An empty "sessionId=" counts as present, so the caller may receive an empty id.
  if (!seen) return std::string("missing field `sessionId`");
  return p;
}

}  // namespace lan_service
