/*
 * Keeps the per-application policies in step in three places: the settings store, the profile file
 * and the running core. set_policy checks the complete new map, then writes the profile, then the
 * store, and when connected sends the map to the core over local HTTP. A failed step puts the
 * earlier ones back, and the core is stopped when that can't be done. The Core lock taken by
 * set_application_policy is held throughout, so two policy changes can't interleave.
 */
#include "src/subscriptions/app_policies.hpp"

#include <array>
#include <cctype>
#include <chrono>

#include "common/files.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/http_fetch.hpp"
#include "src/state/storage.hpp"

namespace app_policies {

namespace {

constexpr const char* kInvalid = "native.appPolicyInvalid";
constexpr const char* kUnavailable = "native.appPolicyUnavailable";
constexpr const char* kRestoreFailed = "native.appPolicyRestoreFailed";
constexpr const char* kKey = "appPolicies";
// This order is also the order of the generated rules, and is_slot_rule recognises earlier
// generated rules by the same names.
constexpr std::array<const char*, 3> kSlots = {"block", "proxy", "direct"};

bool known_policy(std::string_view policy) { return policy == "block" || policy == "proxy" || policy == "direct"; }

zv::json map_json(const PolicyMap& map) {
  zv::json out = zv::json::object();
  for (const auto& [name, policy] : map) out[name] = policy;
  return out;
}

// The stored value as a map; missing and null are the empty map.
zv::Result<PolicyMap> decode_stored(const std::optional<zv::json>& stored) {
  PolicyMap map;
  if (!stored || stored->is_null()) return map;
  if (!stored->is_object()) return zv::fail(kInvalid);
  for (const auto& [name, value] : stored->items()) {
    // Only the type is checked here; an unknown policy word passes and is refused by validate,
    // which set_policy runs on the result.
    if (!value.is_string()) return zv::fail(kInvalid);
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

// Exactly one inbound must be named: a rule listing a slot together with another inbound doesn't
// count as generated and survives update_config.
bool is_slot_rule(const zv::json& rule) {
  if (!rule.is_object()) return false;
  auto inbound = rule.find("inbound");
  if (inbound == rule.end() || !inbound->is_array() || inbound->size() != 1 || !(*inbound)[0].is_string()) return false;
  const auto& name = (*inbound)[0].get_ref<const std::string&>();
  for (const char* slot : kSlots)
    if (name == std::string(kSlotPrefix) + slot) return true;
  return false;
}

}  // namespace

void GuardKeepingStopper::stop_keeping_guard(Core& core) {
  static_cast<void>(stop_core_with_guard(core, guard_, false));
}

// The length limit counts code points, not bytes: "é" is C3 A9, and A9 is a continuation byte, so
// it counts as one. Separators are refused because the name has to match a single path component.
bool valid_name(std::string_view name) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if ((c & 0xC0) != 0x80) ++chars;  // a new code point starts here
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // These control characters take two bytes in UTF-8, so the single-byte test above misses them.
    // C2 85 is refused, while C2 A0, the no-break space, passes.
    if (c == 0xC2 && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;  // U+0080..U+009F
    }
  }
  return chars >= 1 && chars <= kMaxNameChars;
}

zv::Status validate(const PolicyMap& map) {
  if (map.size() > kMaxEntries) return zv::fail(kInvalid);
  for (const auto& [name, policy] : map)
    if (!valid_name(name) || !known_policy(policy)) return zv::fail(kInvalid);
  // Measured on the encoded text, so quotes, escapes and punctuation count towards the limit as
  // well.
  auto text = zv::to_compact(map_json(map));
  if (!text || text->size() > kMaxMapBytes) return zv::fail(kInvalid);
  return {};
}

// Builds a pattern for a whole path component, with the name taken literally. "a.b" gives
// (?:^|/)a\.b(?:\.app/|$), which matches "/usr/bin/a.b" and anything inside "a.b.app/", but not
// "/usr/bin/xa.b". A name ending in ".exe" in any case ignores case and accepts both kinds of
// slash.
std::string app_regex(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (std::string_view(".*+?^${}()|[]\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The size test comes first, since size() - 4 would wrap around for a shorter name.
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0)
    return "(?i)(?:^|[\\\\/])" + escaped + "$";
  return "(?:^|/)" + escaped + "(?:\\.app/|$)";
}

zv::Result<std::string> update_config(std::string_view profile, const PolicyMap& map) {
  auto parsed = zv::parse_json(profile);
  if (!parsed) return std::move(parsed).take_error();
  zv::json& doc = *parsed;
  if (!doc.is_object()) return zv::fail(kInvalid);
  auto route = doc.find("route");
  if (route == doc.end() || !route->is_object()) return zv::fail(kInvalid);
  zv::json rules = zv::json::array();
  for (const char* slot : kSlots) {
    zv::json expressions = zv::json::array();
    for (const auto& [name, policy] : map)
      if (policy == slot) expressions.push_back(app_regex(name));
    // Matches only an empty path, so a slot without applications still has a non-empty expression
    // list.
    expressions.push_back("^$");
    zv::json rule = {{"inbound", zv::json::array({std::string(kSlotPrefix) + slot})},
                     {"process_path_regex", std::move(expressions)}};
    if (std::string_view(slot) == "block") {
      rule["action"] = "reject";
    } else {
      rule["outbound"] = std::string_view(slot) == "proxy" ? "select" : "direct";
    }
    rules.push_back(std::move(rule));
  }
  // Earlier slot rules are dropped, so repeated updates don't pile up: a profile with three slot
  // rules and two others again ends with five. The others keep their order behind the new ones.
  if (auto old = route->find("rules"); old != route->end() && old->is_array()) {
    for (auto& rule : *old)
      if (!is_slot_rule(rule)) rules.push_back(std::move(rule));
  }
  (*route)["rules"] = std::move(rules);
  auto text = zv::to_compact(doc);
  if (!text) return std::move(text).take_error();
  // set_policy reads the profile under the same limit, so a larger result couldn't be updated
  // again.
  if (text->size() > kMaxProfileBytes) return zv::fail(kInvalid);
  return text;
}

// Sends the complete map, not a difference, so the same call serves both the change and its
// rollback. Success needs a 2xx status, a completely read body, "applied" true and an unsigned
// "closed", which is the value returned; anything else is one and the same error.
zv::Result<std::uint64_t> apply_runtime(const tray_speed::Endpoint& endpoint, const PolicyMap& map) {
  auto body = zv::to_compact(map_json(map));
  if (!body) return zv::fail(kUnavailable);
  http_fetch::Request request;
  request.method = "PUT";
  request.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/app-policies";
  request.headers = {{"Authorization", "Bearer " + endpoint.secret}, {"Content-Type", "application/json"}};
  request.body = std::move(*body);
  // The caller holds the Core lock meanwhile, so an unresponsive core mustn't block for long; a
  // failed change makes two such requests.
  request.timeout = std::chrono::milliseconds(3000);
  request.body_limit = 4096;
  auto response = http_fetch::perform(request);
  if (!response || response->status < 200 || response->status > 299 || response->read_error ||
      response->body_over_limit)
    return zv::fail(kUnavailable);
  auto parsed = zv::parse_json(response->body);
  if (!parsed || !parsed->is_object()) return zv::fail(kUnavailable);
  auto applied = parsed->find("applied");
  auto closed = parsed->find("closed");
  if (applied == parsed->end() || !applied->is_boolean() || !applied->get<bool>() || closed == parsed->end() ||
      !closed->is_number_unsigned())
    return zv::fail(kUnavailable);
  return closed->get<std::uint64_t>();
}

zv::Result<zv::ordered_json> set_policy(Core& core, SettingsStore& store, CoreStopper& stopper, const std::string& app,
                                        const std::string& policy) {
  using connection::Phase;
  if (core.phase != Phase::Idle && core.phase != Phase::Connected && core.phase != Phase::Failed)
    return zv::fail("native.connectionBusy");
  // "inherit" is accepted only as a request: it removes the entry and is never stored, which is
  // why known_policy doesn't list it.
  if (!valid_name(app) || !(policy == "inherit" || known_policy(policy))) return zv::fail(kInvalid);

  auto stored = store.get(kKey);
  if (!stored) return std::move(stored).take_error();
  // The raw value is kept for the rollback. A missing key is put back as null, which decode_stored
  // also reads as the empty map.
  const zv::json previous_value = *stored ? **stored : zv::json(nullptr);
  auto current = decode_stored(*stored);
  if (!current) return std::move(current).take_error();
  if (auto valid = validate(*current); !valid) return std::move(valid).take_error();
  PolicyMap next = *current;
  if (policy == "inherit") {
    next.erase(app);
  } else {
    next[app] = policy;
  }
  if (auto valid = validate(next); !valid) return std::move(valid).take_error();

  const bool connected = core.phase == Phase::Connected;
  // Tested before the first write, so this refusal leaves nothing to undo.
  if (connected && !core.endpoint) return zv::fail("native.notConnected");

  std::optional<std::string> previous_profile;
  if (core.profile_path) {
    auto bytes = zv::read_file_limited(*core.profile_path, kMaxProfileBytes, kInvalid);
    if (!bytes) return std::move(bytes).take_error();
    auto updated = update_config(*bytes, next);
    if (!updated) return std::move(updated).take_error();
    if (auto written = storage::write_private(*core.profile_path, *updated); !written)
      return std::move(written).take_error();
    // Set only once the new profile is written; while it is empty, restore_profile has nothing to
    // do and reports success.
    previous_profile = std::move(*bytes);
  }
  auto restore_profile = [&]() -> bool {
    return !previous_profile || storage::write_private(*core.profile_path, *previous_profile).ok();
  };

  // The profile already holds the new rules here, so it must go back, or it would disagree with
  // the store.
  if (auto saved = store.set(kKey, map_json(next)); !saved) {
    if (!restore_profile()) {
      stopper.stop_keeping_guard(core);
      return zv::fail(kRestoreFailed);
    }
    return std::move(saved).take_error();
  }

  zv::ordered_json answer = zv::ordered_json::object();
  answer["policies"] = map_json(next);
  if (!connected) {
    answer["applied"] = false;
    answer["closed"] = 0;
    return answer;
  }
  auto closed = apply_runtime(*core.endpoint, next);
  if (closed) {
    answer["applied"] = true;
    answer["closed"] = *closed;
    return answer;
  }
  // All three restorations are attempted before any result is judged, so one failure doesn't skip
  // the rest. The core gets the old map too, because it may have applied the new one although its
  // answer was lost or unusable.
  const bool profile_restored = restore_profile();
  const bool setting_restored = store.set(kKey, previous_value).ok();
  const bool runtime_restored = apply_runtime(*core.endpoint, *current).ok();
  if (!profile_restored || !setting_restored) {
    stopper.stop_keeping_guard(core);
    return zv::fail(kRestoreFailed);
  }
  // Profile and store agree again, but the core's policies are uncertain, so it is stopped; the
  // caller still receives the error of the first request.
  if (!runtime_restored) stopper.stop_keeping_guard(core);
  return std::move(closed).take_error();
}

zv::Result<zv::ordered_json> set_application_policy(Guarded<Core>& core, SettingsStore& store, CoreStopper& stopper,
                                                    const std::string& app, const std::string& policy) {
  auto lock = core.lock();
  if (lock.poisoned()) return zv::fail("native.connectionBusy");
  return set_policy(*lock, store, stopper, app, policy);
}

}  // namespace app_policies
