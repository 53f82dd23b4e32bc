/*
 * Reads JSON by recursive descent over one string view, with pos_ as the shared cursor. The typed
 * readers call peek to skip whitespace and see the next byte, then consume the value or throw a
 * Failure at the first fault. record, map and raw_object run the same kind of object loop and hand
 * each value to a callback, keeping its key in path_ meanwhile so that an error can name where it
 * arose. depth_ counts open containers. A throw restores neither depth_ nor path_, so a Reader is
 * finished once it has failed.
 */
#include "json_read.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace lan_service::json_read {

std::string ReadError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string ReadError::detail() const { return path.empty() ? text() : fmt::format("{}: {}", path, text()); }

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Validates one UTF-8 sequence at s[i]; returns its length or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
  // character; two-byte sequences therefore need no minimum check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid, and this test keeps the loop below from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above 0x10FFFF and surrogates. For example, E0 80 AF decodes to
  // 0x2F, which is below 0x800 and so did not need three bytes.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Expects a complete code point, so surrogate pairs must be joined before the call. 0x20AC takes
// the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Keeps a floating-point value recognisable in error texts: 3.0 is formatted as "3" and gets ".0"
// back, while text that already has a point or an exponent stays as it is.
std::string float_text(double v) {
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

}  // namespace

// Whitespace is consumed, the byte returned is not. The cast to unsigned char keeps a byte of 0xFF
// apart from the -1 that marks the end.
int Reader::peek() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

bool Reader::at_end() { return peek() < 0; }

void Reader::data_error(std::string message, bool at_peek) {
  std::size_t end = pos_ + ((at_peek && pos_ < in_.size()) ? 1 : 0);
  ReadError e;
  e.kind = ErrorKind::Data;
  e.message = std::move(message);
  std::size_t last_nl = std::string_view::npos;
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++e.line;
      last_nl = i;
    }
  }
  e.column = last_nl == std::string_view::npos ? end : end - last_nl - 1;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (i) e.path += '.';
    e.path += path_[i];
  }
  throw Failure{std::move(e)};
}

// Borrows the position and path work of data_error and changes only the kind. The catch is by
// reference, so the bare throw passes on the altered object.
void Reader::syntax_error(std::string message, bool at_peek) {
  try {
    data_error(std::move(message), at_peek);
  } catch (Failure& f) {
    f.error.kind = ErrorKind::Syntax;
    throw;
  }
}

// The 128th open container is accepted and the 129th fails. Each successful return must be matched
// by leave(), or sibling values would use up the limit.
void Reader::enter() {
  if (++depth_ > kMaxDepth) syntax_error("recursion limit exceeded");
}

void Reader::expect(char c, std::string_view message) {
  int p = peek();
  if (p < 0) syntax_error(c == ':' ? "EOF while parsing an object" : "EOF while parsing a value", false);
  if (p != static_cast<unsigned char>(c)) syntax_error(std::string(message));
  ++pos_;
}

// Compares byte by byte and does not look at what follows the word: for "truex" it succeeds and
// leaves the x for the next check to refuse.
void Reader::read_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size()) syntax_error("EOF while parsing a value", false);
    if (in_[pos_] != c) syntax_error("expected ident");
    ++pos_;
  }
}

// Returns the decoded text and leaves the cursor just after the closing quote. The caller must
// have seen the opening quote, since it is skipped unchecked.
std::string Reader::read_string_body() {
  // At the opening quote.
  ++pos_;
  std::string out;
  for (;;) {
    if (pos_ >= in_.size()) syntax_error("EOF while parsing a string", false);
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // c is unsigned, so bytes of multi-byte UTF-8 characters are 0x80 or more here and do not
    // count as control characters.
    if (c < 0x20) syntax_error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      ++pos_;
      if (pos_ >= in_.size()) syntax_error("EOF while parsing a string", false);
      // The cursor moves past the escape letter at once, which is why the default branch reports
      // its error without counting another byte.
      char e = in_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&]() -> std::uint32_t {
            if (pos_ + 4 > in_.size()) syntax_error("EOF while parsing a string", false);
            std::uint32_t v = 0;
            auto r = std::from_chars(in_.data() + pos_, in_.data() + pos_ + 4, v, 16);
            // from_chars stops quietly at the first character that is not hexadecimal: "12G4"
            // would yield 0x12. Comparing the end pointer demands all four digits.
            if (r.ec != std::errc() || r.ptr != in_.data() + pos_ + 4) syntax_error("invalid escape");
            pos_ += 4;
            return v;
          };
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) syntax_error("lone leading surrogate in hex escape", false);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
              syntax_error("unexpected end of hex escape", false);
            pos_ += 2;
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) syntax_error("lone leading surrogate in hex escape", false);
            // Each half carries ten bits. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          syntax_error("invalid escape", false);
      }
      continue;
    }
    // Unescaped characters are checked and copied a whole sequence at a time, so a broken one
    // never reaches the output.
    std::size_t n = utf8_len(in_, pos_);
    if (n == 0) syntax_error("invalid unicode code point");
    out.append(in_.substr(pos_, n));
    pos_ += n;
  }
}

// The caller must have peeked a minus sign or a digit, as the first byte is read without a bounds
// check. The JSON grammar is walked by hand because strtod alone would also take forms such as
// "0x10" or "inf".
Reader::Number Reader::read_number() {
  Number n;
  std::size_t start = pos_;
  if (in_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (!digit()) syntax_error(pos_ >= in_.size() ? "EOF while parsing a value" : "invalid number", pos_ < in_.size());
  // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
  if (in_[pos_] == '0') {
    ++pos_;
    if (digit()) syntax_error("invalid number");
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    n.is_float = true;
    ++pos_;
    if (!digit()) syntax_error(pos_ >= in_.size() ? "EOF while parsing a value" : "invalid number", pos_ < in_.size());
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    n.is_float = true;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit()) syntax_error(pos_ >= in_.size() ? "EOF while parsing a value" : "invalid number", pos_ < in_.size());
    while (digit()) ++pos_;
  }
  n.text = in_.substr(start, pos_ - start);
  // The sign is cut off because from_chars for an unsigned type accepts no minus; it survives in
  // n.negative.
  std::string_view digits = n.text.substr(n.negative ? 1 : 0);
  if (!n.is_float) {
    // 18446744073709551615 still fits, one more overflows and becomes a float.
    // -9223372036854775808 has magnitude 2^63 and stays an integer.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
    // Beyond u64 (or below i64 when negative) the number is read as a floating-point value.
    if (r.ec != std::errc() || (n.negative && n.magnitude > (std::uint64_t{1} << 63))) n.is_float = true;
  }
  if (n.is_float) {
    // The text is a view into the middle of the input, and strtod needs a terminated string, hence
    // the copy. An exponent too large, as in 1e999, gives infinity and is refused below.
    n.value = std::strtod(std::string(n.text).c_str(), nullptr);
    if (!std::isfinite(n.value)) syntax_error("number out of range", false);
  }
  return n;
}

// Names the next value for an error text. Scalars are consumed, so the error position falls after
// them, and a malformed scalar throws its own syntax error instead. For an array or object the
// opening bracket stays unread.
std::string Reader::describe_unexpected() {
  int c = peek();
  switch (c) {
    case '"': {
      std::string s = read_string_body();
      return fmt::format("string \"{}\"", s);
    }
    case 't':
      read_literal("true");
      return "boolean `true`";
    case 'f':
      read_literal("false");
      return "boolean `false`";
    case 'n':
      read_literal("null");
      return "null";
    case '{':
      return "map";
    case '[':
      return "sequence";
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = read_number();
        if (n.is_float) return fmt::format("floating point `{}`", float_text(n.value));
        if (n.negative) return fmt::format("integer `-{}`", n.magnitude);
        return fmt::format("integer `{}`", n.magnitude);
      }
      if (c < 0) syntax_error("EOF while parsing a value", false);
      syntax_error("expected value");
  }
}

void Reader::invalid_type(std::string_view expected) {
  // This must be determined before the description moves the cursor. A container is still unread
  // afterwards, so its opening bracket is counted into the column; a scalar has already been
  // passed.
  bool container = peek() == '{' || peek() == '[';
  std::string found = describe_unexpected();
  data_error(fmt::format("invalid type: {}, expected {}", found, expected), container);
}

std::string Reader::string() {
  if (peek() == '"') return read_string_body();
  // invalid_type does not return, so no value is needed here; at the end of the input it raises a
  // syntax error.
  invalid_type("a string");
}

bool Reader::boolean() {
  int c = peek();
  if (c == 't') {
    read_literal("true");
    return true;
  }
  if (c == 'f') {
    read_literal("false");
    return false;
  }
  invalid_type("a boolean");
}

// When the next value is not null only whitespace is skipped, so the reader of an optional field
// can try this first and then read the real value. A leading n commits: "nope" is a syntax error.
bool Reader::null() {
  if (peek() != 'n') return false;
  read_literal("null");
  return true;
}

std::uint64_t Reader::u64() {
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = read_number();
    // No float is converted, not even a whole one: 5.0 is refused, and so is an integer beyond the
    // 64-bit range, which arrives here as a float.
    if (n.is_float) data_error(fmt::format("invalid type: floating point `{}`, expected u64", float_text(n.value)));
    // The magnitude test lets -0 through as 0.
    if (n.negative && n.magnitude != 0)
      data_error(fmt::format("invalid value: integer `-{}`, expected u64", n.magnitude));
    return n.magnitude;
  }
  invalid_type("u64");
}

std::uint16_t Reader::u16() {
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = read_number();
    if (n.is_float) data_error(fmt::format("invalid type: floating point `{}`, expected u16", float_text(n.value)));
    if (n.negative && n.magnitude != 0)
      data_error(fmt::format("invalid value: integer `-{}`, expected u16", n.magnitude));
    // Must come before the cast, which would turn 65536 into 0.
    if (n.magnitude > 65535) data_error(fmt::format("invalid value: integer `{}`, expected u16", n.magnitude));
    return static_cast<std::uint16_t>(n.magnitude);
  }
  invalid_type("u16");
}

// Both "x" and {"x": null} return x. In the object form a value other than null is a data error
// and a second key is a syntax error.
std::string Reader::variant_name() {
  int c = peek();
  if (c == '"') return read_string_body();
  if (c == '{') {
    enter();
    ++pos_;
    if (peek() != '"') syntax_error(peek() < 0 ? "EOF while parsing an object" : "key must be a string", peek() >= 0);
    std::string name = read_string_body();
    expect(':', "expected `:`");
    if (!null()) invalid_type("unit variant");
    if (peek() < 0) syntax_error("EOF while parsing an object", false);
    if (peek() != '}') syntax_error("expected `}`");
    ++pos_;
    leave();
    return name;
  }
  if (c < 0) syntax_error("EOF while parsing a value", false);
  syntax_error("expected value");
}

std::string_view Reader::skip_value() {
  int c = peek();
  // Taken after peek, so the returned text starts at the value itself. It is a view into the input
  // and lives only as long as that buffer.
  std::size_t start = pos_;
  switch (c) {
    case '"':
      read_string_body();
      break;
    case 't':
      read_literal("true");
      break;
    case 'f':
      read_literal("false");
      break;
    case 'n':
      read_literal("null");
      break;
    case '[': {
      enter();
      ++pos_;
      if (peek() == ']') {
        ++pos_;
      } else {
        for (;;) {
          // The recursion is bounded by enter() above, which throws once nesting passes the limit.
          skip_value();
          int d = peek();
          if (d < 0) syntax_error("EOF while parsing a list", false);
          ++pos_;
          if (d == ']') break;
          if (d != ',') {
            // The byte was consumed before it was judged; stepping back lets the error count it
            // exactly once.
            --pos_;
            syntax_error("expected `,` or `]`");
          }
          if (peek() == ']') syntax_error("trailing comma");
        }
      }
      leave();
      break;
    }
    case '{': {
      enter();
      ++pos_;
      if (peek() == '}') {
        ++pos_;
      } else {
        for (;;) {
          int k = peek();
          if (k < 0) syntax_error("EOF while parsing an object", false);
          if (k != '"') syntax_error("key must be a string");
          // The key is decoded only to check that it is well-formed. Repeated keys inside a
          // skipped object go unnoticed.
          read_string_body();
          expect(':', "expected `:`");
          skip_value();
          int d = peek();
          if (d < 0) syntax_error("EOF while parsing an object", false);
          ++pos_;
          if (d == '}') break;
          if (d != ',') {
            --pos_;
            syntax_error("expected `,` or `}`");
          }
          if (peek() == '}') syntax_error("trailing comma");
        }
      }
      leave();
      break;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        read_number();
        break;
      }
      if (c < 0) syntax_error("EOF while parsing a value", false);
      syntax_error("expected value");
  }
  return in_.substr(start, pos_ - start);
}

// In the object form keys may come in any order. In the array form position decides: there must be
// exactly as many elements as fields, and optional ones need a placeholder their reader accepts.
void Reader::record(std::string_view name, std::span<Field> fields, bool allow_array) {
  int c = peek();
  if (c == '{') {
    enter();
    ++pos_;
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    for (;;) {
      int k = peek();
      if (k < 0) syntax_error("EOF while parsing an object", false);
      if (k == '}') {
        if (!first) syntax_error("trailing comma");
        ++pos_;
        break;
      }
      if (k != '"') syntax_error("key must be a string");
      std::string key = read_string_body();
      // An index equal to fields.size() stands for an unknown key, whose value is skipped below.
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) idx = i;
      // Checked before the key is pushed, so the error path names the enclosing object. Only keys
      // in fields are tracked; an unknown key may repeat.
      if (idx < fields.size() && seen[idx]) data_error(fmt::format("duplicate field `{}`", key));
      expect(':', "expected `:`");
      push(key);
      if (idx < fields.size()) {
        seen[idx] = true;
        fields[idx].read(*this);
      } else {
        skip_value();
      }
      pop();
      int d = peek();
      if (d < 0) syntax_error("EOF while parsing an object", false);
      if (d == '}') {
        ++pos_;
        break;
      }
      if (d != ',') syntax_error("expected `,` or `}`");
      ++pos_;
      first = false;
      if (peek() == '}') syntax_error("trailing comma");
    }
    leave();
    // Runs after the closing brace, so the position points behind the object. With several keys
    // missing, the first in the order of fields is reported.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) data_error(fmt::format("missing field `{}`", fields[i].key));
    return;
  }
  if (c == '[' && allow_array) {
    enter();
    ++pos_;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      int d = peek();
      if (d < 0) syntax_error("EOF while parsing a list", false);
      // The array ended early: one element for a three-field record gives "invalid length 1", a
      // data error, whereas surplus elements below are a syntax error.
      if (d == ']') {
        data_error(fmt::format("invalid length {}, expected struct {} with {} element{}", i, name, fields.size(),
                               fields.size() == 1 ? "" : "s"),
                   true);
      }
      if (i > 0) {
        if (d != ',') syntax_error("expected `,` or `]`");
        ++pos_;
      }
      push(std::to_string(i));
      fields[i].read(*this);
      pop();
    }
    int d = peek();
    if (d < 0) syntax_error("EOF while parsing a list", false);
    if (d != ']') syntax_error("trailing characters");
    ++pos_;
    leave();
    return;
  }
  if (c < 0) syntax_error("EOF while parsing a value", false);
  invalid_type(fmt::format("struct {}", name));
}

// Repeated keys are not detected; the callback is called for each and decides what they mean.
void Reader::map(const std::function<void(Reader&, std::string)>& value) {
  int c = peek();
  if (c != '{') {
    if (c < 0) syntax_error("EOF while parsing a value", false);
    invalid_type("a map");
  }
  enter();
  ++pos_;
  bool first = true;
  for (;;) {
    int k = peek();
    if (k < 0) syntax_error("EOF while parsing an object", false);
    if (k == '}') {
      if (!first) syntax_error("trailing comma");
      ++pos_;
      break;
    }
    if (k != '"') syntax_error("key must be a string");
    std::string key = read_string_body();
    expect(':', "expected `:`");
    push(key);
    // The callback must consume exactly one value, because the loop expects a comma or closing
    // brace right after it.
    value(*this, key);
    pop();
    int d = peek();
    if (d < 0) syntax_error("EOF while parsing an object", false);
    if (d == '}') {
      ++pos_;
      break;
    }
    if (d != ',') syntax_error("expected `,` or `}`");
    ++pos_;
    first = false;
    if (peek() == '}') syntax_error("trailing comma");
  }
  leave();
}

// Works like map but also passes the key as written, quotes and escapes included. The callback
// must still consume the value and can get its raw text from skip_value.
void Reader::raw_object(std::string_view expected,
                        const std::function<void(Reader&, std::string, std::string_view)>& entry) {
  int c = peek();
  if (c != '{') {
    if (c < 0) syntax_error("EOF while parsing a value", false);
    invalid_type(expected);
  }
  enter();
  ++pos_;
  bool first = true;
  for (;;) {
    int k = peek();
    if (k < 0) syntax_error("EOF while parsing an object", false);
    if (k == '}') {
      if (!first) syntax_error("trailing comma");
      ++pos_;
      break;
    }
    if (k != '"') syntax_error("key must be a string");
    std::size_t key_start = pos_;
    std::string key = read_string_body();
    std::string_view raw_key = in_.substr(key_start, pos_ - key_start);
    expect(':', "expected `:`");
    push(key);
    entry(*this, key, raw_key);
    pop();
    int d = peek();
    if (d < 0) syntax_error("EOF while parsing an object", false);
    if (d == '}') {
      ++pos_;
      break;
    }
    if (d != ',') syntax_error("expected `,` or `}`");
    ++pos_;
    first = false;
    if (peek() == '}') syntax_error("trailing comma");
  }
  leave();
}

// Without this check a valid value followed by other text, such as {} x, would pass as a whole
// document.
void Reader::finish() {
  if (peek() >= 0) syntax_error("trailing characters");
}

}  // namespace lan_service::json_read
