#include "src/lifecycle/unix_proxy.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_depth.hpp"
#include "src/state/core.hpp"
#include "src/state/storage.hpp"
#include "src/state/text.hpp"
#include "tun-service/src/message.hpp"
#include "tun-service/src/utf8.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace unix_proxy {

namespace {

using text::trim;

struct Target {
  std::string_view schema;
  std::string_view key;
};

// Hosts and ports first; the mode last, so the desktop never switches to manual with a half-written set.
constexpr std::array<Target, 7> kTargets{{
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "mode"},
}};

constexpr std::string_view kOurHost = "'127.0.0.1'";
constexpr std::string_view kManual = "'manual'";

// A backup file is a few hundred bytes; anything near this is not ours.
constexpr std::uintmax_t kBackupReadLimit = 1 << 20;

std::string expected_value(std::string_view key, std::uint16_t port) {
  if (key == "host") return std::string(kOurHost);
  if (key == "port") return std::to_string(port);
  return std::string(kManual);
}

// "+"? digits, at most 65535; leading zeros are fine.
bool is_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Upper-cases the desktop name the way a full Unicode mapping would for the letters that matter here:
// ASCII letters, and the dotless i, whose capital is the ASCII I.
std::string desktop_upper(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == 0xC4 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xB1) {
      out.push_back('I');
      ++i;
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::map<std::string, std::string> c_locale_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  // Built as a string of one character: GCC 12 at -O2 reports a false overlap (-Wrestrict) when a
  // map's string is assigned from a literal here.
  env.insert_or_assign("LC_ALL", std::string(1, 'C'));
  return env;
}

zv::Result<Backup> decode_backup_value(const zv::json& doc) {
  Backup backup;
  const zv::json* port = nullptr;
  const zv::json* restore = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("owned_port"); it != doc.end()) port = &*it;
    auto it = doc.find("restore");
    if (it == doc.end()) return zv::fail("missing field `restore`");
    restore = &*it;
  } else if (doc.is_array()) {
    if (doc.size() != 2) return zv::fail("invalid length, expected 2 elements");
    port = &doc[0];
    restore = &doc[1];
  } else {
    return zv::fail("expected a backup object");
  }
  if (port) {
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return zv::fail("invalid owned_port");
    backup.owned_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  if (!restore->is_array()) return zv::fail("invalid restore");
  for (const auto& entry : *restore) {
    if (!entry.is_array()) return zv::fail("invalid restore entry");
    Command words;
    for (const auto& word : entry) {
      if (!word.is_string()) return zv::fail("invalid restore entry");
      words.push_back(word.get<std::string>());
    }
    backup.restore.push_back(std::move(words));
  }
  return backup;
}

// One attempt of commit_enable: write everything, then read it all back.
zv::Status apply_and_verify(const Backup& backup, const std::vector<Command>& apply) {
  for (const auto& cmd : apply) {
    if (auto done = run(cmd); !done) return std::move(done).take_error();
  }
  auto again = prepare(backup.owned_port);
  if (!again) return std::move(again).take_error();
  if (!installed_values_match(again->backup.restore, backup.owned_port)) return zv::fail("native.systemProxyMismatch");
  return {};
}

}  // namespace

Command command(std::initializer_list<std::string_view> words) {
  Command out;
  out.reserve(words.size());
  for (auto w : words) out.emplace_back(w);
  return out;
}

zv::Result<zv::CommandOutput> run_tool(const Command& argv) {
  zv::SpawnOptions options;
  options.env = c_locale_environment();
  auto out = zv::run_command(argv, kToolTimeLimit, 1 << 20, options);
  if (!out && out.error() == "timed out") {
    return zv::fail(fmt::format("{} did not finish within {} s", argv.empty() ? "" : argv.front(),
                                kToolTimeLimit.count()));
  }
  return out;
}

zv::Result<std::string> run(const Command& argv) {
  auto out = run_tool(argv);
  if (!out) return std::move(out).take_error();
  if (!out->status.success()) return zv::fail(trim(utf8::lossy(out->err)));
  std::string text = trim(utf8::lossy(out->out));
  if (text.find("Error:") != std::string::npos || text.find("requires admin") != std::string::npos)
    return zv::fail(std::move(text));
  return text;
}

zv::Status desktop_check() {
  const char* raw = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view name = raw && utf8::valid(raw) ? std::string_view(raw) : std::string_view();
  const std::string upper = desktop_upper(name);
  if (upper.find("GNOME") != std::string::npos || upper.find("UNITY") != std::string::npos) return {};
  return zv::fail("native.desktopNeedsManualProxy");
}

zv::Result<Plan> prepare(std::uint16_t port) {
  if (auto ok = desktop_check(); !ok) return std::move(ok).take_error();
  Plan plan;
  plan.backup.owned_port = port;
  for (const auto& t : kTargets) {
    auto current = run(command({"gsettings", "get", t.schema, t.key}));
    if (!current) return std::move(current).take_error();
    plan.backup.restore.push_back(command({"gsettings", "set", t.schema, t.key, *current}));
    plan.apply.push_back(command({"gsettings", "set", t.schema, t.key, expected_value(t.key, port)}));
  }
  return plan;
}

zv::Result<Backup> commit_enable(const fs::path& backup_path, const Backup& backup, const std::vector<Command>& apply) {
  // The file holds the settings from before the first change not yet undone: never overwrite it.
  std::error_code ec;
  const auto status = fs::status(backup_path, ec);
  if (ec || !fs::exists(status)) {
    if (auto written = storage::write_private(backup_path, encode_backup(backup)); !written)
      return std::move(written).take_error();
  }
  if (apply_and_verify(backup, apply)) return backup;
  auto second = apply_and_verify(backup, apply);
  if (second) return backup;
  return zv::fail(message::msg("native.systemProxyApplyFailed", {{"error", message::text(second.error())}}));
}

bool installed_values_match(const std::vector<Command>& commands, std::uint16_t port) {
  for (const auto& cmd : commands) {
    if (cmd.size() < 5) return false;
    if (cmd[4] != expected_value(cmd[3], port)) return false;
  }
  return true;
}

zv::Result<bool> matches_current(std::uint16_t port) {
  auto plan = prepare(port);
  if (!plan) return std::move(plan).take_error();
  return installed_values_match(plan->backup.restore, port);
}

std::string encode_backup(const Backup& backup) {
  zv::ordered_json doc;
  doc["owned_port"] = backup.owned_port;
  doc["restore"] = backup.restore;
  auto text = zv::to_compact(doc);
  return text ? *text : std::string();
}

zv::Result<Backup> decode_backup(std::string_view bytes) {
  // nlohmann keeps the last of two equal member names; the file format refuses them, so count names of
  // the top-level object while parsing.
  bool duplicate = false;
  std::set<std::string> names;
  auto watch = [&](int depth, zv::json::parse_event_t event, zv::json& parsed) {
    if (depth == 1 && event == zv::json::parse_event_t::key && !names.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // The file is ours but lies in the user's configuration directory; nesting is bounded before
  // anything recursive touches the document.
  if (auto depth = zv::check_json_depth(bytes); !depth) return std::move(depth).take_error();
  zv::json doc;
  try {
    doc = zv::json::parse(bytes.begin(), bytes.end(), watch);
  } catch (const std::exception& e) {
    return zv::fail(e.what());
  }
  if (duplicate && doc.is_object()) return zv::fail("duplicate field");
  return decode_backup_value(doc);
}

bool restore_entry_allowed(const Command& entry) {
  if (entry.size() != 5 || entry[0] != "gsettings" || entry[1] != "set") return false;
  const auto& schema = entry[2];
  const auto& key = entry[3];
  const auto& value = entry[4];
  if (schema == "org.gnome.system.proxy.http" || schema == "org.gnome.system.proxy.https" ||
      schema == "org.gnome.system.proxy.socks") {
    if (key == "host") return true;
    if (key == "port") return is_port_text(value);
    return false;
  }
  if (schema == "org.gnome.system.proxy" && key == "mode")
    return value == "'manual'" || value == "'none'" || value == "'auto'";
  return false;
}

namespace {

// A port saved with a leading "+" or zeros reads back in gsettings' own form.
bool same_setting(const std::string& key, const std::string& read, const std::string& saved) {
  if (read == saved) return true;
  if (key != "port" || !is_port_text(saved)) return false;
  const std::size_t digits = saved.find_first_not_of("+0");
  const std::string plain = digits == std::string::npos ? "0" : saved.substr(digits);
  return read == plain;
}

// One restore pass over the saved commands. Ok also when a foreign value was seen: then nothing is
// written, because the user changed the settings after we made them ours.
zv::Status restore_pass(const Backup& backup) {
  for (const auto& entry : backup.restore) {
    if (!restore_entry_allowed(entry)) return zv::fail("native.proxyBackupInvalid");
  }
  for (const auto& entry : backup.restore) {
    auto now = run(command({"gsettings", "get", entry[2], entry[3]}));
    if (!now) return std::move(now).take_error();
    if (*now != expected_value(entry[3], backup.owned_port) && *now != entry[4]) return {};
  }
  std::string errors;
  auto note = [&errors](const std::string& text) {
    if (!errors.empty()) errors += "; ";
    errors += text;
  };
  std::vector<bool> written(backup.restore.size(), false);
  for (std::size_t i = 0; i < backup.restore.size(); ++i) {
    const auto& entry = backup.restore[i];
    auto once = run(entry);
    if (!once) once = run(entry);
    if (once) written[i] = true;
    else note(once.error());
  }
  // gsettings reports success for a write its backend dropped (no session bus reaches dconf), so a
  // write counts only once the value reads back; each one that does not is named.
  for (std::size_t i = 0; i < backup.restore.size(); ++i) {
    if (!written[i]) continue;
    const auto& entry = backup.restore[i];
    auto now = run(command({"gsettings", "get", entry[2], entry[3]}));
    if (!now) note(now.error());
    else if (!same_setting(entry[3], *now, entry[4]))
      note(fmt::format("{} {} reads {} instead of {}", entry[2], entry[3], *now, entry[4]));
  }
  if (!errors.empty()) return zv::fail(std::move(errors));
  return {};
}

}  // namespace

}  // namespace unix_proxy


zv::Status restore_saved_proxy(Core& core) {
  if (!core.proxy_backup_path) return {};
  const fs::path& path = *core.proxy_backup_path;
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found) return {};
  auto bytes = zv::read_file_limited(path, unix_proxy::kBackupReadLimit);
  if (!bytes) return zv::fail(message::msg("native.proxyBackupReadFailed", {{"error", message::text(bytes.error())}}));

  std::string last_error;
  for (int pass = 0; pass < 2; ++pass) {
    auto backup = unix_proxy::decode_backup(*bytes);
    if (!backup) return zv::fail("native.proxyBackupInvalid");
    auto done = unix_proxy::restore_pass(*backup);
    if (done) {
      if (!fs::remove(path, ec) && ec) return zv::fail(zv::os_error_text(ec.value()));
      core.push_log("log.systemProxyRestored");
      return {};
    }
    last_error = done.error();
  }
  return zv::fail(message::msg("native.systemProxyRestoreFailed", {{"error", message::text(last_error)}}));
}

zv::Result<std::string> diagnose_system_proxy() {
  auto plan = unix_proxy::prepare(2080);
  if (!plan) return std::move(plan).take_error();
  for (const auto& entry : plan->backup.restore) {
    if (entry[3] == "mode") return std::string(entry[4] == "'none'" ? "native.systemProxyDisabled" : "native.systemProxyEnabled");
  }
  return std::string("native.systemProxyDisabled");
}
