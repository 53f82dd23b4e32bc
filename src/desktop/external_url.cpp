/*
 * Turns text from the interface into a normalised http, https or tg link for a desktop program,
 * and checks notifications before they are shown. A link goes from open to check, which screens
 * the raw bytes, has parse split and encode them, tests the parts and serialises them again, so
 * the program gets the rebuilt link and not the text as typed. Notifications go through send,
 * which measures both strings and passes them unchanged to the Notifier. Nothing is kept between
 * calls. The command table at the end ties both paths to the interface.
 */
#include "src/desktop/external_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/process.hpp"
#include "src/desktop/messages.hpp"

namespace external_url {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// One byte becomes three characters, high half first: 0x20 gives "%20" and 0xC3 gives "%C3".
std::string percent(unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  return std::string{'%', hex[c >> 4], hex[c & 15]};
}

// Percent-encodes C0 controls, bytes above 0x7E, and the characters of `extra`.
std::string encode(std::string_view in, std::string_view extra) {
  std::string out;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    // None of the sets below holds "%", so an escape already in the text stays as it is: "%20"
    // does not become "%2520".
    if (c < 0x20 || c > 0x7e || extra.find(ch) != std::string_view::npos) out += percent(c);
    else out += ch;
  }
  return out;
}

constexpr std::string_view kPathSet = " \"#<>?`{}";
// http and https queries also encode the apostrophe; a tg query keeps it.
constexpr std::string_view kQuerySpecialSet = " \"#<>'";
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
// Used for both kinds of host. It holds ":", so an IPv6 address without brackets is refused even
// after the port has been split off.
constexpr std::string_view kForbiddenHost = std::string_view(" #/:<>?@[\\]^|", 13);

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" without two hex digits after it is kept as plain text, so "a%4" stays "a%4" while
    // "a%41" becomes "aA".
    if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The host of an http(s) URL: percent-decoded, mapped to ASCII (IDNA), lower case, no forbidden
// characters; an IPv6 literal stays in its brackets.
std::optional<std::string> special_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    // At least one character must stand between the brackets, so "[]" is refused. Only the
    // alphabet is checked here, not the grouping of the address.
    if (raw.back() != ']' || raw.size() < 3) return std::nullopt;
    std::string out;
    for (char c : raw.substr(1, raw.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
      out += lower(c);
    }
    return "[" + out + "]";
  }
  auto decoded = percent_decode(raw);
  if (!decoded || decoded->empty()) return std::nullopt;
  std::string ascii;
  // Only a host with bytes above ASCII goes through libidn2; a plain ASCII host skips the mapping
  // and is just checked and lowered below.
  if (std::any_of(decoded->begin(), decoded->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    char* out = nullptr;
    if (idn2_to_ascii_8z(decoded->c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK || !out) return std::nullopt;
    // libidn2 allocates the result, so it is copied into the string before being freed.
    ascii = out;
    idn2_free(out);
  } else {
    ascii = *decoded;
  }
  // The check comes after decoding and mapping so that an escaped delimiter cannot slip through:
  // "a%2Fb" decodes to "a/b" and is refused. A "%" still present at this point is refused too.
  for (auto& c : ascii) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || u == '%' || kForbiddenHost.find(c) != std::string_view::npos) return std::nullopt;
    c = lower(c);
  }
  return ascii;
}

// The tg counterpart of special_host: escapes are not decoded, letter case is kept and non-ASCII
// bytes are percent-encoded. An empty host passes here, and check refuses it later.
std::optional<std::string> opaque_host(std::string_view raw) {
  for (char c : raw)
    if (kForbiddenHost.find(c) != std::string_view::npos) return std::nullopt;
  return encode(raw, "");
}

// Splits at "/" (and "\" for http and https), resolves "." and ".." segments (also "%2e" forms).
std::string normalize_path(std::string_view raw, bool special) {
  // Segments are collected and joined again with "/", so a backslash in an http path comes out as
  // a slash. For example "/a/./b/../c" becomes "/a/c".
  std::vector<std::string> segments;
  std::string current;
  auto is_dot = [](std::string s) {
    for (auto& c : s) c = lower(c);
    return s == "." || s == "%2e";
  };
  auto is_dotdot = [](std::string s) {
    for (auto& c : s) c = lower(c);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
  };
  // `raw` starts with a separator.
  std::size_t i = 1;
  while (true) {
    // The end of the text acts as one more separator, so the last segment goes through the same
    // branches as the others.
    bool end = i >= raw.size();
    char c = end ? '\0' : raw[i];
    if (end || c == '/' || (special && c == '\\')) {
      if (is_dotdot(current)) {
        // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
        if (!segments.empty()) segments.pop_back();
        // A final dot segment leaves an empty one behind to keep the trailing slash: "/a/b/.."
        // gives "/a/", not "/a".
        if (end) segments.emplace_back();
      } else if (is_dot(current)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(encode(current, kPathSet));
      }
      current.clear();
      if (end) break;
    } else {
      current += c;
    }
    ++i;
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

// Joins the parts as stored, without encoding them, so they must already be in the form parse
// produces.
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Works from the outside in: scheme, fragment, authority, query, then path. Each step cuts its
// part off `rest`, so the order decides which delimiter wins.
std::optional<Url> parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of the URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs and line breaks are dropped from the middle as well, and the views below point into this
  // copy, which must outlive them.
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;

  // The scheme must start with a letter and run up to a colon. Text without one, such as
  // "example.com", is therefore not absolute and gives none.
  if (s.empty() || !alpha(s[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && (alpha(s[colon]) || digit(s[colon]) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  Url url;
  for (char c : s.substr(0, colon)) url.scheme += lower(c);
  bool special = url.scheme == "http" || url.scheme == "https";
  if (!special && url.scheme != "tg") return std::nullopt;
  std::string_view rest = s.substr(colon + 1);

  // Fragment and query come off first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The first "#" ends everything before it, so a "?" after it belongs to the fragment: "/a#b?c"
    // has no query.
    url.fragment = encode(rest.substr(hash + 1), kFragmentSet);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool authority = false;
  // http and https take any number of slashes or backslashes here, even none, so
  // "http:example.com" and "http:\\example.com" both get the host example.com. For tg exactly "//"
  // opens an authority.
  if (special) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    authority = true;
  }
  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?') ++end;
    std::string_view auth = rest.substr(0, end);
    rest = rest.substr(end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      auto sep = info.find(':');
      // Without a colon `sep` is npos and the whole of `info` becomes the user name.
      url.username = encode(info.substr(0, sep), kUserinfoSet);
      if (sep != std::string_view::npos) url.password = encode(info.substr(sep + 1), kUserinfoSet);
      if (auth.empty()) return std::nullopt;
    }
    std::string_view host_part = auth;
    std::optional<std::string_view> port_part;
    // A bracketed host has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (!auth.empty() && auth.front() == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host_part = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port_part = after.substr(1);
      }
    } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      host_part = auth.substr(0, c);
      port_part = auth.substr(c + 1);
    }
    if (port_part && !port_part->empty()) {
      unsigned long value = 0;
      for (char c : *port_part) {
        if (!digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so a long run of digits stops before `value` can overflow.
        if (value > 65535) return std::nullopt;
      }
      bool is_default = (url.scheme == "http" && value == 80) || (url.scheme == "https" && value == 443);
      if (!is_default) url.port = static_cast<unsigned>(value);
    }
    auto host = special ? special_host(host_part) : opaque_host(host_part);
    if (!host) return std::nullopt;
    url.host = *host;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (raw_query) url.query = encode(*raw_query, special ? kQuerySpecialSet : kQuerySet);

  if (url.host) {
    if (rest.empty()) url.path = special ? "/" : "";
    else url.path = normalize_path(rest, special);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = normalize_path(rest, special);
  } else {
    url.path = encode(rest, "");  // an opaque path
  }
  return url;
}

// Stricter than parse on purpose of the same text: control characters are refused in the raw
// bytes, because parse would silently drop tabs and line breaks. The length limit is in bytes and
// applies before any encoding, so the returned link can be longer.
zv::Result<std::string> check(std::string_view text) {
  if (text.size() > kMaxBytes) return zv::fail("native.openUnsupported");
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return zv::fail("native.openUnsupported");
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return zv::fail("native.openUnsupported");
    }
  }
  auto url = parse(text);
  if (!url || !url->host || url->host->empty() || !url->username.empty() || !url->password.empty())
    return zv::fail("native.openUnsupported");
  return url->serialize();
}

zv::Status open(std::string_view text, const std::string& program) {
  auto link = check(text);
  if (!link) return std::move(link).take_error();
  zv::SpawnOptions options;
  // Detached, so success means that the program was started, not that it opened the link.
  options.detach = true;
  auto started = zv::spawn({program, *link}, options);
  if (!started) return zv::fail(messages::with_values("native.openFailed", {{"error", started.error()}}));
  return {};
}

}  // namespace external_url

namespace notifications {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

namespace {

// The length in bytes of a White_Space character at the start of `s`, or 0.
std::size_t ws_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                   // U+1680
  // The range up to 0x8A covers U+2000 to U+200A; the other three are U+2028, U+2029 and U+202F.
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;                   // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;                   // U+3000
  return 0;
}

}  // namespace

// The result is a view into `text` and is valid only as long as the caller's string is.
std::string_view trim_unicode_ws(std::string_view text) {
  while (std::size_t n = ws_at(text)) text.remove_prefix(n);
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    // The white space must fill the whole tail; otherwise the last character is something else and
    // trimming ends.
    if (ws_at(text.substr(start)) != text.size() - start) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Trimming only decides whether the body is blank; the lengths are measured and the text is shown
// with its outer spaces.
zv::Status send(Notifier& notifier, const std::string& title, const std::string& body) {
  if (char_count(title) > 80 || char_count(body) > 300 || trim_unicode_ws(body).empty())
    return zv::fail("native.notificationLengthInvalid");
  return notifier.show(title, body);
}

}  // namespace notifications

namespace desktop_links {

zv::dispatcher::Table table() {
  using zv::dispatcher::command;
  using zv::dispatcher::Runs;
  using zv::dispatcher::State;
  return {
      command("open_external", Runs::TaskPool, {"url"},
              [](std::string url) { return external_url::open(url); }),
      command("send_desktop_notification", Runs::Task, {"title", "body"},
              [](State<notifications::Notifier> notifier, std::string title, std::string body) {
                return notifications::send(*notifier, title, body);
              }),
  };
}

}  // namespace desktop_links
