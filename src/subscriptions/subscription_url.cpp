/*
 * Parses URLs into a normalised form and decides which may be fetched. Text is first rewritten the
 * way a browser would, then read by the strict Boost parser, and the parts are lowered or given
 * defaults so that they can be compared directly. The two validate functions and redirect_allowed
 * apply their scheme rules to that result and rely on its lower-case scheme and host.
 */
#include "src/subscriptions/subscription_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

namespace subscription_url {

namespace {

constexpr const char* kInvalid = "native.subscriptionUrlInvalid";

// Also catches line breaks and tabs, which are refused here instead of being encoded or stripped.
bool is_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Browsers accept characters that the strict URI grammar does not (spaces, non-ASCII letters,
// backslashes in http(s) paths); percent-encoding them the way a browser does gives the same resource
// and a text the strict parser reads.
std::string browser_form(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  auto colon = text.find(':');
  std::string scheme(text.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only these schemes have backslashes turned into slashes. Text without a colon has an empty
  // scheme and is left to fail in the parser.
  const bool special = scheme == "http" || scheme == "https";
  std::string out;
  out.reserve(text.size());
  bool in_query = false, in_fragment = false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [&](unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The first # opens the fragment and stays; a later one is encoded as %23.
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      out += '#';
      continue;
    }
    if (c == '?' && !in_query && !in_fragment) in_query = true;
    if (c == '\\' && special && !in_query && !in_fragment) {
      out += '/';
    } else if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
               c == '|' || c == '^' || c == '\\' || (c == '#' && in_fragment)) {
      encode(c);
    } else if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) {
      encode(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

zv::Result<Parsed> parse(std::string_view text) {
  // The length limit applies to the text as given; encoding may make it up to three times as long.
  if (text.size() > kMaxLength || is_control(text)) return zv::fail(kInvalid);
  std::string prepared = browser_form(text);
  auto view = boost::urls::parse_absolute_uri(prepared);
  if (!view) {
    // The absolute-URI grammar has no fragment; a fragment is allowed in a URL and dropped when fetching.
    auto with_fragment = boost::urls::parse_uri(prepared);
    if (!with_fragment) return zv::fail(kInvalid);
    view = *with_fragment;
  }
  // The parsed view points into the prepared text, so an owning copy is needed before anything can
  // be changed.
  boost::urls::url url(*view);
  url.normalize_scheme();
  url.normalize_authority();
  Parsed out;
  out.scheme = std::string(url.scheme());
  // Only recorded, not refused: callers that forbid user information or a fragment decide by these
  // flags. The fragment flag has to be read before the fragment is removed below.
  out.has_userinfo = url.has_userinfo();
  out.has_fragment = url.has_fragment();
  const bool special = out.scheme == "http" || out.scheme == "https";
  if (url.has_authority()) {
    out.host = std::string(url.encoded_host());
    const bool literal = url.host_type() == boost::urls::host_type::ipv6 ||
                         url.host_type() == boost::urls::host_type::ipvfuture;
    // IPv6 hosts always carry brackets in the result, so comparisons see one form.
    if (literal && out.host.front() != '[') out.host = "[" + out.host + "]";
    for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (special && out.host.empty()) return zv::fail(kInvalid);
  if (url.has_port() && !url.port().empty()) {
    unsigned long number = 0;
    for (char c : url.port()) {
      number = number * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so the number cannot overflow however many digits follow.
      // Rebuilding the text from it also drops leading zeros: "0443" gives "443".
      if (number > 65535) return zv::fail(kInvalid);
    }
    out.port = std::to_string(number);
  } else if (out.scheme == "https") {
    out.port = "443";
  } else if (out.scheme == "http") {
    out.port = "80";
  }
  if (url.has_fragment()) url.remove_fragment();
  if (special && url.encoded_path().empty()) url.set_encoded_path("/");
  out.text = std::string(url.buffer());
  return out;
}

bool local_http(const Parsed& url) {
  return url.scheme == "http" && (url.host == "localhost" || url.host == "127.0.0.1");
}

zv::Result<Parsed> validate(std::string_view text) {
  auto url = parse(text);
  if (!url) return url;
  if (url->scheme == "https" || local_http(*url)) return url;
  return zv::fail("native.subscriptionUrlNeedsHttps");
}

// Looser than validate: plain http is accepted for any host, and other schemes are reported as
// invalid instead of as needing https.
zv::Result<Parsed> validate_provider(std::string_view text) {
  auto url = parse(text);
  if (!url) return url;
  if (url->scheme == "https" || url->scheme == "http") return url;
  return zv::fail(kInvalid);
}

// An https target is accepted from anywhere. Plain http is accepted only between local addresses
// of one origin, so an https start can never be led down to http.
bool redirect_allowed(const Parsed& from, const Parsed& to) {
  if (to.scheme == "https") return true;
  return local_http(from) && local_http(to) && from.same_origin(to);
}

}  // namespace subscription_url
