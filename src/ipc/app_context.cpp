/*
 * Serves the embedded user interface: a request path becomes a table key, the file found is
 * unpacked, and its type is told from the key or, failing that, its bytes. An HTML page also gets
 * fresh nonces in place of its placeholders and a content security policy that names them along
 * with the stored script hashes. The policy is parsed into an ordered list, extended and written
 * back as text, so directives keep their order. Plugin settings for deep links and updates are
 * built here too.
 */
#include "app_context.hpp"

#include <sys/random.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "tun-service/src/utf8.hpp"

namespace zv::app_context {

json plugin_settings() {
  json schemes = json::array();
  for (auto s : kDeepLinkSchemes) schemes.push_back(s);
  return json{{"deep-link", {{"desktop", {{"schemes", schemes}}}}},
              {"updater", {{"endpoints", json::array({kUpdateEndpoint})}, {"pubkey", kUpdatePublicKey}}}};
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; byte sequences that are not UTF-8 become U+FFFD.
std::string decode_path(std::string_view raw) {
  std::string bytes;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only a percent sign with two hex digits behind it is decoded: "%2F" gives 2 * 16 + 15 = 47,
    // a slash, while "%4" or "%zz" stays as written. The result is not decoded again, so "%2541"
    // ends as "%41".
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(raw[i]);
    }
  }
  return utf8::lossy(bytes);
}

// Binary search: `table.files` must be sorted by key in ascending byte order, or entries that
// exist are not found.
const EmbeddedFile* find(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.files.begin(), table.files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return std::string_view(f.key) < k; });
  if (it == table.files.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), file.data, file.size);
  // zstd returns error codes in the same type as a size, so the error test comes first; a result
  // shorter than recorded is damage too.
  if (ZSTD_isError(n) || n != file.original_size)
    return fail(std::string("embedded asset ") + file.key + " is damaged: " +
                (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "wrong size"));
  return out;
}

Result<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

// A policy as an ordered list of directives, each a name and its sources.
using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

Directives parse_policy(std::string_view policy) {
  Directives out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words;
    std::string_view part = policy.substr(start, end - start);
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      std::size_t w = i;
      while (i < part.size() && part[i] != ' ' && part[i] != '\t') ++i;
      if (i > w) words.emplace_back(part.substr(w, i - w));
    }
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      out.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  return out;
}

void add_source(Directives& policy, std::string_view directive, std::string source) {
  // With a repeated directive the first one is extended, which is the one browsers obey.
  auto it = std::find_if(policy.begin(), policy.end(), [&](const auto& d) { return d.first == directive; });
  if (it == policy.end()) it = policy.insert(policy.end(), {std::string(directive), {}});
  auto& sources = it->second;
  // A directive of its own no longer falls back to default-src, so 'self' is put in to keep the
  // page's own files allowed. Adding 'nonce-5' to a policy without script-src gives "script-src
  // 'self' 'nonce-5'".
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.insert(sources.begin(), "'self'");
  sources.push_back(std::move(source));
}

std::string write_policy(const Directives& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// Replaces every occurrence of `placeholder` by its own fresh nonce and returns the nonces.
Result<std::vector<std::string>> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  // Searching resumes behind the inserted nonce, so its digits are not scanned; `nonces.back()`
  // exists here because the step runs only after a replacement.
  for (std::size_t pos = page.find(placeholder); pos != std::string::npos;
       pos = page.find(placeholder, pos + nonces.back().size())) {
    auto n = random_u64();
    if (!n) return std::move(n).take_error();
    nonces.push_back(std::to_string(*n));
    page.replace(pos, placeholder.size(), nonces.back());
  }
  return nonces;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string content_type(std::string_view path, std::string_view bytes) {
  auto dot = path.rfind('.');
  std::string ext;
  // A dot counts only after the last slash: "v1.2/readme" has no extension and is judged by its
  // bytes.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
    for (char c : path.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const std::pair<const char*, const char*> kByExtension[] = {
      {"html", "text/html"},         {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"css", "text/css"},        {"json", "application/json"},
      {"map", "application/json"},   {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},       {"webp", "image/webp"},
      {"svg", "image/svg+xml"},      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},    {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  for (const auto& [e, mime] : kByExtension)
    if (ext == e) return mime;
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF holds other formats too, so the name at offset 8 decides; substr throws when the offset
  // lies past the end, hence the length test before it.
  if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  std::string head;
  for (char c : bytes.substr(0, 64)) head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto lead = head.find_first_not_of(" \t\r\n");
  if (lead != std::string::npos && (head.compare(lead, 9, "<!doctype") == 0 || head.compare(lead, 5, "<html") == 0))
    return "text/html";
  return "application/octet-stream";
}

Result<Asset> serve(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  // The query is cut off before decoding, so an encoded "%3F" remains part of the path.
  std::string path = decode_path(request_path.substr(0, request_path.find_first_of("?#")));
  if (ends_with(path, "/")) path.pop_back();
  // "/" has lost its slash by now and becomes the start page; this test must precede `front`,
  // which needs a non-empty string.
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);

  const EmbeddedFile* file = nullptr;
  // "docs" is tried as "/docs", "/docs.html" and "/docs/index.html". The last key makes an unknown
  // path open the start page rather than fail.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                 std::string("/index.html")}) {
    if ((file = find(table, key))) break;
  }
  if (!file) return fail("the embedded user interface has no index.html");

  auto bytes = decompress(*file);
  if (!bytes) return std::move(bytes).take_error();
  // Braces evaluate from left to right, so the type is read from the bytes before they are moved
  // out. The found key decides, not the request, so a fallback to the start page is HTML.
  Asset asset{file->key, content_type(file->key, *bytes), std::move(*bytes), std::nullopt};
  if (asset.mime_type != "text/html") return asset;

  Directives directives = parse_policy(policy);
  auto script_nonces = fill_nonces(asset.bytes, kScriptNoncePlaceholder);
  if (!script_nonces) return std::move(script_nonces).take_error();
  auto style_nonces = fill_nonces(asset.bytes, kStyleNoncePlaceholder);
  if (!style_nonces) return std::move(style_nonces).take_error();
  // Nonces are new on each call, so page and policy belong together and an older policy does not
  // fit a newer page.
  for (auto& n : *script_nonces) add_source(directives, "script-src", "'nonce-" + n + "'");
  for (auto& n : *style_nonces) add_source(directives, "style-src", "'nonce-" + n + "'");
  for (const char* h : table.script_hashes) add_source(directives, "script-src", h);
  for (std::size_t i = 0; i < file->page_hash_count; ++i)
    add_source(directives, "script-src", file->page_hashes[i]);
  asset.csp = write_policy(directives);
  return asset;
}

}  // namespace zv::app_context
