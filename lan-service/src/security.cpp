/*
 * Decodes text as strict UTF-8 and applies the name rules to code points instead of bytes. decode
 * alone judges what is valid; the functions that walk text with it differ in how they treat a bad
 * byte: sanitize_file_name refuses the name, blank counts it as text, and lossy_utf8 replaces it.
 * resolve_within sanitizes the name before joining it to the base.
 */
#include "security.hpp"

#include <cstdint>
#include <optional>

namespace lan_service::security {

namespace {

// Decodes the code point at s[i]; its length goes to `len`. None for bytes that are not UTF-8.
std::optional<std::uint32_t> decode(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // C0 and C1 could only begin overlong forms, F5 and above would pass U+10FFFF, and 80 to BF are
  // continuation bytes; these all give 0.
  std::size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. E4
  // B8 AD starts as 0x4, becomes 0x138, then 0x4E2D.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Catches what the lead byte alone cannot: overlong forms (E0 80 80), surrogates (ED A0 80 is
  // U+D800) and values past the end (F4 90 80 80 is 0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  len = n;
  return cp;
}

bool white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool reserved_stem(std::string_view stem) {
  std::string up(stem);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') return true;
  return false;
}

}  // namespace

LanResult<std::string> sanitize_file_name(std::string_view name) {
  auto reject = [&] { return LanError::invalid_path(std::string(name)); };
  // Decode once; refuse bytes that are not UTF-8 (a path component must be text we can show).
  struct Cp {
    std::uint32_t cp;
    std::size_t at, len;
  };
  std::vector<Cp> cps;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    auto cp = decode(name, i, len);
    if (!cp) return reject();
    cps.push_back({*cp, i, len});
    i += len;
  }
  std::size_t first = 0, last = cps.size();
  while (first < last && white_space(cps[first].cp)) ++first;
  while (last > first && white_space(cps[last - 1].cp)) --last;
  if (first == last) return reject();
  // Trimming counts code points but the cut needs byte offsets: U+3000 followed by "a.txt" and a
  // space starts at byte 3 and takes 5 bytes.
  std::string t(name.substr(cps[first].at, cps[last - 1].at + cps[last - 1].len - cps[first].at));
  if (t == "." || t == ".." || t.size() > kMaxNameBytes) return reject();
  // Checks the trimmed range, so a tab at either end has been cut off, while one inside the name
  // refuses it.
  for (std::size_t k = first; k < last; ++k) {
    std::uint32_t cp = cps[k].cp;
    if (cp == '/' || cp == '\\' || cp == 0) return reject();
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return reject();
  }
  // Without a dot, find gives npos and the whole name is the stem. "nul.tar.gz" has the stem "nul"
  // and is refused.
  std::string_view stem = std::string_view(t).substr(0, t.find('.'));
  if (reserved_stem(stem)) return reject();
  return t;
}

bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    auto cp = decode(text, i, len);
    if (!cp || !white_space(*cp)) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (decode(text, i, len)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Advancing by one byte lets decoding resume at the next valid character. A cut-off E4 B8
      // therefore gives two replacements, one per byte.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

LanResult<std::filesystem::path> resolve_within(const std::filesystem::path& base, std::string_view name) {
  auto t = sanitize_file_name(name);
  if (!t) return t.error();
  std::filesystem::path p = base / t.value();
  for (const auto& part : p)
    if (part == "..") return LanError::invalid_path(std::string(name));
  return p;
}

}  // namespace lan_service::security
