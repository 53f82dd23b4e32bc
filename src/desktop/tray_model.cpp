/*
 * Reads the JSON argument of sync_tray into a TraySnapshot and derives from it, together with a
 * connection phase, what the tray menu shows. The reader checks field by field and returns the
 * first error it meets, so a caller gets a whole snapshot or none. menu_texts then joins the label
 * lookup, the cutting and escaping of names and the choice between connect and disconnect. Nothing
 * is remembered between calls except a constant text table. The command at the end passes the
 * decoded snapshot to the SyncTarget along with the guarded Core.
 */
#include "src/desktop/tray_model.hpp"

#include <array>
#include <set>

namespace tray {

using zv::json;
using connection::Phase;

namespace {

// This order is the meaning of the array form: value i is read as key i. "labels" has to stay last
// because it is the one an array may leave off; nine values fill the keys up to "busy".
constexpr std::array<const char*, 10> kSnapshotKeys = {"showTraySpeed", "mode", "route", "node", "selected",
                                                       "nodes", "profile", "ready", "busy", "labels"};

// Runs before each get<>() on a field, which would throw on a value of the wrong type.
zv::Status expect(const json& v, bool want_string, const char* key) {
  if (want_string ? v.is_string() : v.is_boolean()) return {};
  return zv::fail(std::string("invalid type: ") + zv::kind_name(v) + " for field `" + key + "`, expected " +
                  (want_string ? "a string" : "a boolean"));
}

// Both accepted forms are reduced to three pointers into `v`, so the type checks below are written
// once. An object may carry further keys, while an array must have exactly three values.
zv::Result<TrayNode> read_node(const json& v) {
  TrayNode node;
  const json *id = nullptr, *name = nullptr, *enabled = nullptr;
  if (v.is_array()) {
    if (v.size() != 3) return zv::fail("invalid length " + std::to_string(v.size()) + ", expected a tray node of 3 values");
    id = &v[0], name = &v[1], enabled = &v[2];
  } else if (v.is_object()) {
    // at() throws on an absent key, so presence is settled first.
    for (const char* key : {"id", "name", "enabled"})
      if (!v.contains(key)) return zv::fail(std::string("missing field `") + key + "`");
    id = &v.at("id"), name = &v.at("name"), enabled = &v.at("enabled");
  } else {
    return zv::fail(std::string("invalid type: ") + zv::kind_name(v) + ", expected a tray node");
  }
  if (auto ok = expect(*id, true, "id"); !ok) return std::move(ok).take_error();
  if (auto ok = expect(*name, true, "name"); !ok) return std::move(ok).take_error();
  if (auto ok = expect(*enabled, false, "enabled"); !ok) return std::move(ok).take_error();
  return TrayNode{id->get<std::string>(), name->get<std::string>(), enabled->get<bool>()};
}

}  // namespace

// `fields` holds pointers into `value`, not copies, and is used only during this call. Unknown
// object keys enter the map too but are never looked up.
zv::Result<TraySnapshot> read_snapshot(const json& value) {
  std::map<std::string, const json*> fields;
  if (value.is_array()) {
    if (value.size() < 9 || value.size() > 10)
      return zv::fail("invalid length " + std::to_string(value.size()) + ", expected a tray snapshot of 9 or 10 values");
    // The length check above keeps i within kSnapshotKeys.
    for (std::size_t i = 0; i < value.size(); ++i) fields[kSnapshotKeys[i]] = &value[i];
  } else if (value.is_object()) {
    for (const auto& [key, v] : value.items()) fields[key] = &v;
  } else {
    return zv::fail(std::string("invalid type: ") + zv::kind_name(value) + ", expected a tray snapshot");
  }
  TraySnapshot s;
  auto need = [&](const char* key) -> zv::Result<const json*> {
    auto it = fields.find(key);
    if (it == fields.end()) return zv::fail(std::string("missing field `") + key + "`");
    return it->second;
  };
  // The speed wish may be absent from an object and then stays false; a present value of the wrong
  // type, null included, is still an error.
  if (auto it = fields.find("showTraySpeed"); it != fields.end()) {
    if (auto ok = expect(*it->second, false, "showTraySpeed"); !ok) return std::move(ok).take_error();
    s.show_tray_speed = it->second->get<bool>();
  }
  std::pair<const char*, std::string*> strings[] = {
      {"mode", &s.mode}, {"route", &s.route}, {"node", &s.node}, {"selected", &s.selected}, {"profile", &s.profile}};
  for (auto [key, out] : strings) {
    auto v = need(key);
    if (!v) return std::move(v).take_error();
    if (auto ok = expect(**v, true, key); !ok) return std::move(ok).take_error();
    *out = (*v)->get<std::string>();
  }
  std::pair<const char*, bool*> flags[] = {{"ready", &s.ready}, {"busy", &s.busy}};
  for (auto [key, out] : flags) {
    auto v = need(key);
    if (!v) return std::move(v).take_error();
    if (auto ok = expect(**v, false, key); !ok) return std::move(ok).take_error();
    *out = (*v)->get<bool>();
  }
  auto nodes = need("nodes");
  if (!nodes) return std::move(nodes).take_error();
  if (!(*nodes)->is_array()) return zv::fail(std::string("invalid type: ") + zv::kind_name(**nodes) + " for field `nodes`, expected a sequence");
  // One bad node rejects the whole snapshot; an empty list is accepted.
  for (const auto& n : **nodes) {
    auto node = read_node(n);
    if (!node) return std::move(node).take_error();
    s.nodes.push_back(std::move(*node));
  }
  // Absent labels leave the map empty, so label() uses the built-in texts.
  if (auto it = fields.find("labels"); it != fields.end()) {
    if (!it->second->is_object()) return zv::fail(std::string("invalid type: ") + zv::kind_name(*it->second) + " for field `labels`, expected a map");
    for (const auto& [key, v] : it->second->items()) {
      if (!v.is_string()) return zv::fail("invalid type: " + std::string(zv::kind_name(v)) + " for label `" + key + "`, expected a string");
      s.labels[key] = v.get<std::string>();
    }
  }
  return s;
}

std::string fallback_text(std::string_view key) {
  // std::less<> lets find() take the string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"open", "Show window"}, {"system", "System proxy"}, {"tun", "TUN mode"}, {"route-title", "Proxy mode"},
      {"global", "Global"}, {"rule", "Rule"}, {"direct", "Direct"}, {"profile", "Proxy group"},
      {"node-list", "Select node"}, {"connect", "Connect"}, {"disconnect", "Disconnect"}, {"more", "More"},
      {"sub", "Subscriptions…"}, {"settings", "Settings…"}, {"help", "Help…"}, {"quit", "Quit Zorvantel"},
      {"connected", "Connected"}, {"reconnecting", "Reconnecting…"}, {"failed", "Connection failed"},
      {"idle", "Disconnected"}};
  auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

std::string label(const TraySnapshot& snapshot, std::string_view key) {
  auto it = snapshot.labels.find(std::string(key));
  if (it != snapshot.labels.end() && !it->second.empty()) return it->second;
  return fallback_text(key);
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

// Counts UTF-8 characters, not bytes: a byte of the form 10xxxxxx continues a character and is not
// counted. The cut falls just before the first byte of the character after the limit, so none is
// split. With a limit of 1, "é1" (bytes c3 a9 31) stops at end = 2 and yields "é". Escaping comes
// after the cut, so a doubled "&" counts once and a pair is never cut in half.
std::string cut_escaped(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0, end = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xc0) != 0x80) {
      if (chars == max_chars) break;
      ++chars;
    }
    ++end;
  }
  return escaped(text.substr(0, end));
}

std::string_view status_key(Phase phase) {
  switch (phase) {
    case Phase::Connected: return "connected";
    case Phase::Reconnecting: return "reconnecting";
    case Phase::Failed: return "failed";
    // Preparing and Connecting have no text of their own and share the idle key.
    default: return "idle";
  }
}

// The two are never both true, since they need different phases. `busy` blocks connecting and also
// leaving an established connection, but not disconnecting while Preparing or Connecting, so an
// attempt under way can still be stopped. Connected and busy gives neither.
ConnectStates connect_states(Phase phase, bool ready, bool busy) {
  ConnectStates out;
  out.connect = ready && !busy && (phase == Phase::Idle || phase == Phase::Failed);
  out.disconnect = phase == Phase::Preparing || phase == Phase::Connecting ||
                   (!busy && (phase == Phase::Connected || phase == Phase::Reconnecting));
  return out;
}

MenuTexts menu_texts(const TraySnapshot& s, Phase phase) {
  MenuTexts out;
  out.status = std::string(kProduct) + label(s, status_key(phase));
  out.node_menu = label(s, "node-list") + " · " + cut_escaped(s.node, 28);
  // An empty node list or a busy interface disables the submenu, but its text still names the
  // current node.
  out.node_menu_enabled = !s.nodes.empty() && !s.busy;
  out.profile = label(s, "profile") + " · " + cut_escaped(s.profile, 40);
  out.connect = connect_states(phase, s.ready, s.busy);
  out.connected_image = phase == Phase::Connected;
  return out;
}

}  // namespace tray

namespace tray {

zv::dispatcher::Table table() {
  using zv::dispatcher::command;
  using zv::dispatcher::Runs;
  using zv::dispatcher::State;
  // The snapshot argument is decoded through its ArgCodec, which calls read_snapshot, so sync()
  // receives only input that passed those checks.
  return {command("sync_tray", Runs::AtOnce, {"snapshot"},
                  [](State<SyncTarget> target, State<Guarded<Core>> core, TraySnapshot snapshot) {
                    return target->sync(*core, snapshot);
                  })};
}

}  // namespace tray
