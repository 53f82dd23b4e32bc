/*
 * Turns loosely typed JSON values into texts, integers, ports, flags and lists, and checks
 * outbound records. string_value, int_value, port_value and flag fetch through member, which
 * answers null for an absent key, and hand the result to a converter, so a missing key and an
 * explicit null read alike. Doubles are first split into digits and an exponent, from which both
 * the plain and the exponent notation are built. The record checks run the cheap type and port
 * tests first and ask engine_check only once those pass. Nothing is kept between calls except a
 * shared null value and one compiled pattern.
 */
#include "subconv/util.hpp"

#include <re2/re2.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "subconv/engine_check.hpp"

namespace subconv::util {

namespace {

// member hands out references to this one null, so it has static lifetime and must stay null.
const Value kNull;

// Fixed ASCII sets rather than the cctype functions, whose answers depend on the locale and which
// are undefined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit; percent_decode relies on the negative value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes left to right into a new text and gives up at the first malformed escape, so no
// half-decoded result gets out. The two wrappers differ in plus_is_space and in what they do on
// failure: unescape falls back to the input, path_unescape passes the failure on.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A digit position past the end counts as a bad digit, so "%", "%4" and "%zz" all fail here
      // without reading beyond the text.
      int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi is 2 and lo is 15, which gives 0x2F, a slash.
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skips the two hex digits; the loop's own increment passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Shortest round-trip digits of a finite double: value = 0.d1d2... scaled so that d1 is at 10^exp10.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros, except the single "0" of zero
  int exp10 = 0;       // decimal exponent of the first digit
};

// Splits the scientific form that to_chars writes: 443.0 becomes "4.43e+02", hence digits "443"
// and exp10 2. The value must be finite, since "inf" and "nan" have no exponent part to find;
// callers send those to non_finite first.
Digits shortest_digits(double value) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  // from_chars takes a minus sign but not a plus, so the plus of "e+02" has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exp10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

// Plain decimal notation of the digits, never an exponent.
std::string plain_decimal(const Digits& d) {
  // Places the decimal point by exp10, with three cases: before all digits, after all digits, or
  // between them.
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  // 0.00125 has digits "125" and exp10 -3, so two zeros follow the point before the digits.
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  } else if (d.exp10 + 1 >= n) {
    // 1200 has digits "12" and exp10 3, so two zeros are appended to reach the units place.
    out += d.digits;
    out.append(static_cast<size_t>(d.exp10 + 1 - n), '0');
  } else {
    // 12.5 has digits "125" and exp10 1, so two digits stand before the point.
    out += d.digits.substr(0, static_cast<size_t>(d.exp10 + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exp10 + 1));
  }
  return out;
}

std::string printed_double(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  Digits d = shortest_digits(value);
  // 100000 has exp10 5 and stays plain, while 1500000 has exp10 6 and becomes "1.5e+06". At least
  // two exponent digits are written.
  if (d.exp10 >= -4 && d.exp10 <= 5) return plain_decimal(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += fmt::format("e{}{:02d}", d.exp10 < 0 ? '-' : '+', std::abs(d.exp10));
  return out;
}

// Unlike printed_double this never uses an exponent: 1500000.0 gives "1500000" here and "1.5e+06"
// there. Whole values in the int64 range take the integer route, so negative zero comes out as
// "0"; the rest go through plain_decimal.
std::string double_text(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  double t = std::trunc(value);
  // The range check keeps the conversion defined: 2^63 itself is outside int64.
  if (t == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
    return std::to_string(static_cast<int64_t>(t));
  return plain_decimal(shortest_digits(value));
}

const re2::RE2& early_data_pattern() {
  // Compiled on first use and then shared. The dollar sign ties the match to the end of the text,
  // so "?ed=2048&x=1" is not a match.
  static const re2::RE2 pattern(R"(\?ed=(\d+)$)");
  return pattern;
}

}  // namespace

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Changes ASCII letters only and leaves the bytes of multi-byte characters as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Scans the input once and never looks at inserted text again, so a `to` that contains `from`
// cannot loop. Matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    // An empty `from` would match at every position without advancing pos; leaving here returns
    // the text unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string printed(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string: return value.get_ref<const std::string&>();
    case Value::value_t::number_integer: return std::to_string(value.get<int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
    case Value::value_t::number_float: return printed_double(value.get<double>());
    case Value::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Value::value_t::null: return "";
    // Invalid UTF-8 inside a list or map is written as the replacement character; the default
    // handler of dump would throw.
    default: return value.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
}

// The result refers either into map or to kNull, so it must not be kept longer than the map.
const Value& member(const Value& map, std::string_view key) {
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// A key that holds null counts as present here, a difference that member cannot show.
bool has(const Value& map, std::string_view key) { return map.is_object() && map.contains(key); }

std::string value_text(const Value& value) {
  // Doubles are the one type where this departs from printed: they never get an exponent.
  if (value.is_number_float()) return double_text(value.get<double>());
  return printed(value);
}

std::string string_value(const Value& map, std::string_view key) { return value_text(member(map, key)); }

// Finds the first run of ASCII digits: "up 100 Mbps 5" gives "100". The view points into the
// argument and is empty when there is no digit.
std::string_view number_text(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && !is_digit(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && is_digit(text[e])) ++e;
  return text.substr(b, e - b);
}

// Everything around the first digit run is ignored, signs included; parse_integer is the strict
// counterpart. A run too large for int64 gives nothing rather than a clamped number.
std::optional<int64_t> int_from_string(std::string_view text) {
  std::string_view run = number_text(text);
  if (run.empty()) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(run.data(), run.data() + run.size(), v);
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

zv::Result<int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The first digit run has the same length as the text only when it covers all of it, so this one
  // test refuses "1a2", "--5" and a lone sign.
  if (digits.empty() || number_text(digits).size() != digits.size())
    return zv::fail(fmt::format("parse integer \"{}\": invalid syntax", text));
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying that v * 10 - d still fits. With v at -922337203685477580, a next
    // digit of 8 lands exactly on the minimum and passes, while 9 is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10)
      return zv::fail(fmt::format("parse integer \"{}\": value out of range", text));
    v = v * 10 - d;
  }
  if (!negative) {
    // The magnitude 9223372036854775808 exists only as a negative int64, so negating it would
    // overflow.
    if (v == std::numeric_limits<int64_t>::min())
      return zv::fail(fmt::format("parse integer \"{}\": value out of range", text));
    v = -v;
  }
  return v;
}

std::optional<int64_t> int_from_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return std::nullopt;
    case Value::value_t::number_integer: return value.get<int64_t>();
    case Value::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // Values above the int64 range are clamped to its maximum, where a plain cast would turn
      // them negative.
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                : static_cast<int64_t>(u);
    }
    case Value::value_t::number_float: {
      double t = std::trunc(value.get<double>());
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused along with infinities and values whose cast would be undefined.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
      return static_cast<int64_t>(t);
    }
    case Value::value_t::string: return int_from_string(value.get_ref<const std::string&>());
    // Booleans and structures are searched for digits in their printed form: true gives nothing,
    // and [8080,9090] gives 8080.
    default: return int_from_string(printed(value));
  }
}

std::optional<int64_t> int_value(const Value& map, std::string_view key) { return int_from_value(member(map, key)); }

// Reads "8000-9000" as 8000 and refuses "443-", "-1" and "1-2-3". The range 1 to 65535 is not
// tested here, so 99999 is returned as it is.
std::optional<int64_t> port_from_text(std::string_view text) {
  std::string_view first = text.substr(0, text.find('-'));
  auto all_digits = [](std::string_view s) {
    // Ten digits at most always fit int64, which is why the result of from_chars below needs no
    // check.
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(first)) return std::nullopt;
  // A first part shorter than the text means a dash was found, so the rest must be a number too.
  if (first.size() < text.size() && !all_digits(text.substr(first.size() + 1))) return std::nullopt;
  int64_t v = 0;
  std::from_chars(first.data(), first.data() + first.size(), v);
  return v;
}

std::optional<int64_t> port_value(const Value& map, std::string_view key) {
  const Value& v = member(map, key);
  // Texts bypass int_from_value because its digit search would read a port out of strings such as
  // "abc443".
  if (v.is_string()) return port_from_text(trim(v.get_ref<const std::string&>()));
  return int_from_value(v);
}

bool truthy(std::string_view text) {
  std::string t = lower(trim(text));
  return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
}

// Numbers are true when not zero, but texts follow the word list of truthy: the number 2 is true
// and the text "2" is false. Null, lists and maps are false.
bool to_bool(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: return value.get<bool>();
    case Value::value_t::number_integer: return value.get<int64_t>() != 0;
    case Value::value_t::number_unsigned: return value.get<uint64_t>() != 0;
    case Value::value_t::number_float: return value.get<double>() != 0;
    case Value::value_t::string: return truthy(value.get_ref<const std::string&>());
    default: return false;
  }
}

bool flag(const Value& map, std::string_view key) { return to_bool(member(map, key)); }

// Walks each path from the root and returns the first usable text. A path is passed over when a
// step is missing or not a map, or when it ends at null, an empty text or an empty list; a list
// with elements answers with its first one.
std::string first_string_from_nested(const Value& map, const std::vector<std::vector<std::string>>& paths) {
  for (const auto& path : paths) {
    // A pointer moves down the tree so that no level is copied.
    const Value* cur = &map;
    bool walked = true;
    for (const auto& key : path) {
      if (!cur->is_object()) {
        walked = false;
        break;
      }
      auto it = cur->find(key);
      if (it == cur->end()) {
        walked = false;
        break;
      }
      cur = &*it;
    }
    if (!walked || cur->is_null()) continue;
    if (cur->is_array()) {
      if (cur->empty()) continue;
      return printed((*cur)[0]);
    }
    if (cur->is_string()) {
      if (cur->get_ref<const std::string&>().empty()) continue;
      return cur->get<std::string>();
    }
    std::string text = printed(*cur);
    // Numbers and booleans reach this point, so 0 and false count as found, as "0" and "false".
    if (!text.empty()) return text;
  }
  return "";
}

std::string first_non_empty(const Value& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = string_value(map, key);
    if (!text.empty()) return text;
  }
  return "";
}

// A lone non-null value becomes a list of one, except the empty text, which gives an empty list.
// Elements of a real list are all kept, empty texts included, and are printed by the rules of
// printed.
std::vector<std::string> string_list(const Value& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    for (const auto& item : value) out.push_back(printed(item));
    return out;
  }
  if (value.is_string()) {
    if (!value.get_ref<const std::string&>().empty()) out.push_back(value.get<std::string>());
    return out;
  }
  out.push_back(printed(value));
  return out;
}

// The default also replaces an explicit empty list or empty text, not just an absent value.
Value string_list_or_default(const Value& value, const Value& default_list) {
  std::vector<std::string> list = string_list(value);
  if (list.empty()) return default_list;
  return Value(list);
}

std::vector<std::string> split_csv_or_pipe(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final piece like
  // a separator. "a,, b|c" gives a, b and c.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '|') {
      std::string piece = trim(text.substr(start, i - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return out;
}

// Maps aliases to one spelling after trimming and lowering; a name without an alias comes back in
// lower case.
std::string normalized_protocol(std::string_view text) {
  std::string p = lower(trim(text));
  if (p == "hy2") return "hysteria2";
  if (p == "http2") return "http";
  if (p == "socks5") return "socks";
  if (p == "wireguard") return "wg";
  if (p == "shadowsocks") return "ss";
  if (p == "shadowsocksr") return "ssr";
  return p;
}

// Aliases are resolved before insertion, so "hy2, Hysteria2" yields a single entry.
std::set<std::string> protocol_set(std::string_view text) {
  std::set<std::string> out;
  for (const auto& piece : split_csv_or_pipe(text)) {
    std::string p = normalized_protocol(piece);
    if (!p.empty()) out.insert(std::move(p));
  }
  return out;
}

std::optional<std::string> random_hex(size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from `got` until the buffer is full.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  return zv::hex_encode(bytes);
}

std::string random_name(std::string_view prefix) {
  auto hex = random_hex(4);
  return hex ? std::string(prefix) + "_" + *hex : std::string(prefix);
}

namespace {
// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one.
size_t utf8_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The length test comes before the continuation bytes are read, so a sequence cut off at the end
  // of the text is never read past it.
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  // A second byte below 0xA0 after 0xE0 would be an overlong form, and one from 0xA0 up after 0xED
  // would encode a surrogate such as U+D800.
  if (n == 3 && ((c == 0xE0 && byte(i + 1) < 0xA0) || (c == 0xED && byte(i + 1) >= 0xA0))) return 0;
  // The same for four bytes: overlong forms after 0xF0, and values above U+10FFFF after 0xF4.
  if (n == 4 && ((c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) >= 0x90))) return 0;
  return n;
}
}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  // The loop has no increment of its own because a multi-byte character advances by its full
  // length; each branch has to move i.
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_length(text, i);
      if (n == 0) {
        // Only the offending byte is escaped, and scanning resumes at the next one, so a valid
        // character after it is kept.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out + "\"";
}

// The fallback is all or nothing: "a+b%" comes back with its plus sign too, since one bad escape
// discards the whole decoding.
std::string unescape(std::string_view text) {
  auto decoded = percent_decode(text, true);
  return decoded ? *decoded : std::string(text);
}

std::optional<std::string> path_unescape(std::string_view text) { return percent_decode(text, false); }

std::string strip_early_data(std::string_view path) {
  std::string out(path);
  re2::RE2::Replace(&out, early_data_pattern(), "");
  return out;
}

// "/ws?ed=2048" gives 2048. The digits are captured as text so that a number too large for int64
// gives nothing here; strip_early_data removes such a suffix all the same.
std::optional<int64_t> early_data_length(std::string_view path) {
  std::string digits;
  if (!re2::RE2::PartialMatch(path, early_data_pattern(), &digits)) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

namespace {
// Looks at integers only: an absent port, a text or a fraction passes. check_port_from is the
// stricter test.
zv::Status check_port(const Value& port) {
  if (!port.is_number_integer()) return {};  // unsigned values are integers in nlohmann's sense too
  bool ok = port.is_number_unsigned() ? port.get<uint64_t>() >= 1 && port.get<uint64_t>() <= 65535
                                      : port.get<int64_t>() >= 1 && port.get<int64_t>() <= 65535;
  if (ok) return {};
  return zv::fail(fmt::format("port {} out of range", printed(port)));
}
}  // namespace

namespace {

// Accepts null, since a record need not have a port, and refuses texts and fractions. A whole
// double such as 443.0 is converted and checked again as an integer.
zv::Status check_port_from(const Value& port, int64_t min_port) {
  if (port.is_null()) return {};
  // Some producers write whole numbers as doubles (443.0); they are written back without the fraction.
  if (port.is_number_float() && std::trunc(port.get<double>()) == port.get<double>() &&
      std::abs(port.get<double>()) < 1e15)
    return check_port_from(Value(static_cast<int64_t>(port.get<double>())), min_port);
  if (!port.is_number_integer()) return zv::fail(fmt::format("port {} is not a whole number", printed(port)));
  // The upper bound is tested first, so the cast to int64 is exact and the comparison with
  // min_port stays signed.
  if (port.is_number_unsigned() ? port.get<uint64_t>() <= 65535 && static_cast<int64_t>(port.get<uint64_t>()) >= min_port
                                : port.get<int64_t>() >= min_port && port.get<int64_t>() <= 65535)
    return {};
  return zv::fail(fmt::format("port {} out of range", printed(port)));
}

}  // namespace

namespace {
// Stops at the first failure, in the order type, server_port, peer ports. A peer that is no map
// has a null port and passes.
zv::Status check_shape(const Record& record, int64_t min_port) {
  const Value& type_value = member(record, "type");
  if (!type_value.is_string() || type_value.get_ref<const std::string&>().empty()) return zv::fail("missing type");
  if (auto st = check_port_from(member(record, "server_port"), min_port); !st) return st;
  const Value& peers = member(record, "peers");
  if (peers.is_array())
    for (const auto& peer : peers)
      if (auto st = check_port_from(member(peer, "port"), min_port); !st) return st;
  return {};
}
}  // namespace

zv::Status check_record(const Record& record, int64_t min_port) {
  // Runs ahead of the copy and the engine, so an obviously bad record costs neither.
  if (auto st = check_shape(record, min_port); !st) return st;
  // Checked as it will be written.
  Record written = record;
  // Works on the copy, which leaves the caller's record untouched.
  whole_numbers(written);
  return engine_check::accepts({written});
}

// Changes the value in place and descends through lists and maps, one call level per nesting
// level.
void whole_numbers(Value& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound stays just below the int64 limit of about 9.22e18 so that the cast is defined.
    // 443.5, NaN and infinities remain doubles.
    if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.2e18) v = static_cast<int64_t>(d);
  } else if (v.is_structured()) {
    for (auto& item : v) whole_numbers(item);
  }
}

zv::Status check_shapes(const Records& records) {
  for (const auto& record : records)
    if (auto st = check_shape(record, 1); !st) return st;
  return {};
}

zv::Status check_records(const Records& records) {
  if (auto st = check_shapes(records); !st) return st;
  return engine_check::accepts(records);
}

// Milder than check_shapes: it asks for no type and ignores ports that are not integers.
zv::Status check_ports(const Records& records) {
  for (const auto& record : records) {
    if (auto st = check_port(member(record, "server_port")); !st) return st;
    const Value& peers = member(record, "peers");
    if (!peers.is_array()) continue;
    for (const auto& peer : peers)
      if (auto st = check_port(member(peer, "port")); !st) return st;
  }
  return {};
}

namespace {

// Deepest nesting of arrays and objects in a text already known to be valid JSON.
size_t json_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

zv::Result<Value> decode_json(std::string_view text) {
  // accept() walks the text without building anything, so hostile nesting costs nothing here.
  if (!Value::accept(text)) {
    try {
      // Finds where the text stops being JSON; the callback keeps nothing.
      Value ignored = Value::parse(text, [](int, Value::parse_event_t, Value&) { return false; });
    } catch (const Value::parse_error& e) {
      return zv::fail(fmt::format("invalid JSON at byte {}", e.byte));
    }
    return zv::fail("invalid JSON");
  }
  // Measured on the text before a value is built, so a document that is too deep never becomes a
  // tree that has to be walked or destroyed.
  if (json_depth(text) > static_cast<size_t>(kMaxDepth)) return zv::fail("JSON document nested too deeply");
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    return zv::fail("invalid JSON");
  }
}

}  // namespace subconv::util
