/*
 * Turns configuration text into checked values and reports the first problem as a DecodeError that
 * carries the member's path. parse_document builds the JSON tree, and an Object then wraps one
 * node of it by pointer, so the tree has to outlive the Objects made from it and the pointers
 * handed out by get and list. The typed readers go through get, which records the key, and finish
 * compares the members present with that record. finish therefore belongs after the last read, and
 * a nested Object keeps its own record and needs its own finish.
 */
#include "engine/config/decode.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/json_depth.hpp"

namespace zv::engine {

namespace {

struct Unit {
  std::string_view name;
  double nanos;
};
// The order does not matter, because parse_duration picks the longest matching name.
constexpr Unit kUnits[] = {{"ns", 1},       {"us", 1e3},      {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                           {"ms", 1e6},     {"s", 1e9},       {"m", 60e9},        {"h", 3600e9}};

}  // namespace

// Adds up number-and-unit pairs until the text is used up: "1h30m" gives 3600e9 + 30 * 60e9 =
// 5.4e12 ns. Nothing is skipped, so a space, a missing number or a missing unit yields nullopt, as
// do an empty text and a lone sign.
std::optional<Duration> parse_duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" passes as well; other numbers need a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // The fraction is gathered as a whole number with its power of ten: ".25" gives frac 25 and
    // scale 100, added below as 25 / 100 of the unit. Digits on one side of the point are enough,
    // so ".5s" and "1.s" parse while ".s" does not.
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    // Longest unit first so "ms" is not read as "m".
    for (const auto& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name && (unit == nullptr || u.name.size() > unit->name.size())) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(unit->name.size());
    total += (whole + frac / scale) * unit->nanos;
    // The bound sits just under the int64_t maximum of about 9.223e18, which leaves room for the
    // conversion to double and the rounding.
    if (total > 9.2e18L) return std::nullopt;
  }
  auto n = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return Duration(negative ? -n : n);
}

// Below one second a single unit is used: 1500 ns becomes "1.5us". From one second on, minutes are
// written whenever hours are, so 5401.5 s becomes "1h30m1.5s" and 3601.5 s becomes "1h0m1.5s".
std::string format_duration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  if (n < 0) n = -n;
  if (n < 1000) return fmt::format("{}{}ns", sign, n);
  if (n < 1000000) return fmt::format("{}{}us", sign, static_cast<double>(n) / 1e3);
  if (n < 1000000000) return fmt::format("{}{}ms", sign, static_cast<double>(n) / 1e6);
  int64_t h = n / 3600000000000LL;
  n %= 3600000000000LL;
  int64_t m = n / 60000000000LL;
  n %= 60000000000LL;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", static_cast<double>(n) / 1e9);
  return out;
}

DecodeError::DecodeError(const std::string& path, const std::string& message)
    : std::runtime_error(path.empty() ? message : path + ": " + message) {}

json parse_document(std::string_view text) {
  // Nesting is checked on the raw text first, so a document that is too deep is refused before the
  // parser builds a tree from it.
  if (auto deep = check_json_depth(text, kMaxJsonDepth, true); !deep) throw DecodeError("", deep.error());
  try {
    return json::parse(text, nullptr, true, true);
  } catch (const json::exception& e) {
    // Not only syntax: a number beyond the range of a double ("1e400") is refused while parsing too.
    throw DecodeError("", e.what());
  }
}

// A key at the root gets no leading dot: "dns" under "" stays "dns", and "servers" under "dns"
// becomes "dns.servers".
std::string join_path(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string index_path(const std::string& parent, size_t index) { return fmt::format("{}[{}]", parent, index); }

// The path has already been moved into path_ when the body runs, which is why the error uses the
// member and not the parameter.
Object::Object(const json& value, std::string path) : value_(&value), path_(std::move(path)) {
  if (!value.is_object()) throw DecodeError(path_, fmt::format("expected an object, got {}", kind_name(value)));
}

std::string Object::child_path(std::string_view key) const { return join_path(path_, key); }

// Does not record the key, so a member tested here still has to be read or accepted before finish.
bool Object::has(std::string_view key) const {
  auto it = value_->find(key);
  return it != value_->end() && !it->is_null();
}

// The key is recorded even when the member is absent or null, so a null member that was asked for
// passes finish and the reader uses its fallback.
const json* Object::get(std::string_view key) {
  used_.emplace(key);
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

void Object::fail(std::string_view key, const std::string& message) const {
  throw DecodeError(child_path(key), message);
}

void Object::fail_here(const std::string& message) const { throw DecodeError(path_, message); }

// The fallback stands in only for an absent or null member. An empty string in the document is
// returned as it is, and another type throws.
std::string Object::string(std::string_view key, std::string fallback) {
  const json* v = get(key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) fail(key, fmt::format("expected a string, got {}", kind_name(*v)));
  return v->get<std::string>();
}

bool Object::boolean(std::string_view key, bool fallback) {
  const json* v = get(key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) fail(key, fmt::format("expected a boolean, got {}", kind_name(*v)));
  return v->get<bool>();
}

namespace {
int64_t integer_value(const std::string& path, const json& v, int64_t min, int64_t max) {
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Checked before the cast, which would otherwise turn a value above INT64_MAX negative and
    // report a misleading number.
    if (u > static_cast<uint64_t>(INT64_MAX)) throw DecodeError(path, "value out of range");
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else {
    throw DecodeError(path, fmt::format("expected an integer, got {}", kind_name(v)));
  }
  if (n < min || n > max) throw DecodeError(path, fmt::format("value {} out of range {}..{}", n, min, max));
  return n;
}
}  // namespace

// The fallback is returned without the range check, so it may lie outside min..max.
int64_t Object::integer(std::string_view key, int64_t min, int64_t max, int64_t fallback) {
  const json* v = get(key);
  if (v == nullptr) return fallback;
  return integer_value(child_path(key), *v, min, max);
}

// A bare JSON number is refused, since it would not name its unit. Negative durations pass, so a
// caller that cannot use them has to check the sign.
Duration Object::duration(std::string_view key, Duration fallback) {
  const json* v = get(key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) fail(key, fmt::format("expected a duration string, got {}", kind_name(*v)));
  auto d = parse_duration(v->get_ref<const std::string&>());
  if (!d) fail(key, fmt::format("invalid duration \"{}\"", v->get_ref<const std::string&>()));
  return *d;
}

// Absent, null and an empty list all give an empty vector, so callers cannot tell them apart.
std::vector<std::string> Object::strings(std::string_view key) {
  std::vector<std::string> out;
  const json* v = get(key);
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) fail(key, fmt::format("expected a string or a list of strings, got {}", kind_name(*v)));
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (!e.is_string()) {
      throw DecodeError(index_path(child_path(key), i), fmt::format("expected a string, got {}", kind_name(e)));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<int64_t> Object::integers(std::string_view key, int64_t min, int64_t max) {
  std::vector<int64_t> out;
  const json* v = get(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    out.push_back(integer_value(child_path(key), *v, min, max));
    return out;
  }
  for (size_t i = 0; i < v->size(); ++i) {
    out.push_back(integer_value(index_path(child_path(key), i), (*v)[i], min, max));
  }
  return out;
}

// A member that is present but not an object is refused by the Object constructor, under the
// member's own path.
std::optional<Object> Object::object(std::string_view key) {
  const json* v = get(key);
  if (v == nullptr) return std::nullopt;
  return Object(*v, child_path(key));
}

std::vector<std::pair<const json*, std::string>> Object::list(std::string_view key) {
  std::vector<std::pair<const json*, std::string>> out;
  const json* v = get(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    out.emplace_back(v, child_path(key));
    return out;
  }
  for (size_t i = 0; i < v->size(); ++i) out.emplace_back(&(*v)[i], index_path(child_path(key), i));
  return out;
}

// Walks the members that are present, so an unrequested member is refused even when its value is
// null. The error names the enclosing object's path and puts the key in the message.
void Object::finish() const {
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    if (used_.find(it.key()) == used_.end()) fail_here(fmt::format("unknown field \"{}\"", it.key()));
  }
}

}  // namespace zv::engine
