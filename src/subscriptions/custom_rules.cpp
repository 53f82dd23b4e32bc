/*
 * Imports a rule source from a URL or a picked file, recognises its format and keeps a private
 * copy of the original bytes. import_custom_rules() drives the steps in order: a brief look at the
 * connection state, the dialog or download, read_source() to turn the bytes into either "rules" or
 * "text", then the copy, named by its digest. Binary and JSON sources are decoded by the core in a
 * one-shot run, and decode() has the core check the resulting rules again inside a small
 * configuration. Nothing is stored until the source has been recognised.
 */
#include "src/subscriptions/custom_rules.hpp"

#include <future>
#include <memory>

#include "common/files.hpp"
#include "src/subscriptions/conversion.hpp"
#include "src/state/digest.hpp"
#include "src/lifecycle/sidecar.hpp"
#include "src/lifecycle/startup_checks.hpp"
#include "src/state/storage.hpp"
#include "tun-service/src/utf8.hpp"

namespace fs = std::filesystem;

namespace custom_rules {

namespace {

constexpr const char* kInvalidFile = "customRules.invalidFile";
constexpr const char* kTooLarge = "customRules.tooLarge";

// Unicode White_Space code points, the set a text's surrounding blanks are trimmed by.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` of valid UTF-8 and its length.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t at) {
  // The lead byte gives the length and the top bits, and each following byte adds six more. For E3
  // 80 80 the length is 3 and the value goes from 3 to 0xC0 to 0x3000, which white_space()
  // accepts. Invalid input could read past the end, hence the demand for valid UTF-8.
  auto b = static_cast<unsigned char>(s[at]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {c, len};
}

// Leading byte-order marks removed, then surrounding white space. `s` is valid UTF-8.
std::string_view trimmed_text(std::string_view s) {
  // Marks are removed only before the blanks, so one that follows a blank stays: U+FEFF is not in
  // white_space().
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
  while (!s.empty()) {
    auto [c, len] = decode_at(s, 0);
    if (!white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the start of the last character. For "a" followed by
    // C2 A0, `start` goes from 2 to 1, the decoded 0xA0 is a blank, and both bytes go together.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decode_at(s, start);
    if (!white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

// The core's output for `bytes`, none when the run failed; the error is the temporary file's.
zv::Result<std::optional<std::string>> run_core(const fs::path& core, const char* subcommand, std::string_view bytes) {
  // The file must exist until the run is over, since the core opens it by path.
  auto file = conversion::TempFile::create(bytes);
  if (!file) return std::move(file).take_error();
  auto out = conversion::output({core.string(), subcommand, "-c", file->path().string()}, conversion::kRunLimit,
                                kOutputCap);
  // The reason for a failed run is dropped here; callers turn the empty value into their own
  // message.
  if (!out) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*out));
}

zv::ordered_json one(const char* name, zv::ordered_json value) {
  zv::ordered_json out = zv::ordered_json::object();
  out[name] = std::move(value);
  return out;
}

// GET through curl with its own redirect handling (at most 5). The error texts name neither the URL
// nor any redirect target: a rule-set URL may carry a token just like a subscription.
zv::Result<std::string> download(const subscription_url::Parsed& url, std::string_view given,
                                 const std::optional<std::string>& proxy, const http_fetch::Trust& trust) {
  http_fetch::Request request;
  request.url = url.text;
  request.timeout = kDownloadLimit;
  request.proxy = proxy;
  request.follow_redirects = true;
  request.max_redirects = 5;
  request.body_limit = kSourceLimit;
  request.trust = trust;
  // Both spellings are listed, because the parsed text may differ from what the user typed and an
  // error could quote either.
  const std::vector<std::string> urls{url.text, std::string(given)};
  auto got = http_fetch::perform(request);
  if (!got) return zv::fail(http_fetch::without_urls("error sending request: " + got.error(), urls));
  // The status is judged before the body, so an error page that was cut off or too long is still
  // reported as an HTTP error.
  if (got->status >= 400 && got->status <= 599)
    return zv::fail(std::string(got->status < 500 ? "HTTP status client error (" : "HTTP status server error (") +
                    startup_checks::status_text(got->status) + ")");
  if (got->read_error) return zv::fail(http_fetch::without_urls(*got->read_error, urls));
  if (got->body_over_limit) return zv::fail(kTooLarge);
  return std::move(got->body);
}

// The dialog's answer, or a text when it never comes back.
FileDialog::Answer ask(FileDialog& dialog) {
  // Lives as long as some copy of the callback does. If the last copy goes without a call, the
  // destructor supplies the answer, so the waiting side cannot hang on a dropped callback.
  struct Slot {
    std::promise<FileDialog::Answer> promise;
    bool answered = false;
    ~Slot() {
      if (!answered) promise.set_value(zv::fail("the file dialog closed without an answer"));
    }
  };
  auto slot = std::make_shared<Slot>();
  auto future = slot->promise.get_future();
  dialog.pick_file({"Rule sets", {"srs", "json", "jsonc", "yaml", "yml", "txt", "list", "mrs"}},
                   [slot](FileDialog::Answer answer) mutable {
                     if (!slot || slot->answered) return;
                     // Set before the promise is fulfilled: a second call returns early and the
                     // destructor leaves the promise alone, as setting it twice would throw.
                     slot->answered = true;
                     slot->promise.set_value(std::move(answer));
                     slot.reset();
                   });
  // Gives up this function's own reference. Were it kept, a dropped callback would not destroy the
  // slot and get() below would wait forever.
  slot.reset();
  return future.get();
}

}  // namespace

// Accepts https, and http unless `https_only` is set. A missing host, user information or a
// fragment gets the same error as text that does not parse.
zv::Result<subscription_url::Parsed> http_url(std::string_view text, bool https_only) {
  auto url = subscription_url::parse(text);
  if (!url) return zv::fail("customRules.invalidUrl");
  bool scheme_ok = url->scheme == "https" || (!https_only && url->scheme == "http");
  if (!scheme_ok || url->host.empty() || url->has_userinfo || url->has_fragment) return zv::fail("customRules.invalidUrl");
  return url;
}

zv::Result<zv::json> decode(const fs::path& core, std::string_view bytes) {
  if (bytes.empty()) return zv::fail(kTooLarge);
  auto out = run_core(core, "import-rule-set", bytes);
  if (!out) return std::move(out).take_error();
  if (!*out) return zv::fail(kInvalidFile);
  auto parsed = zv::parse_json(**out);
  if (!parsed) return zv::fail(kInvalidFile);
  // An object without "rules" yields an empty list, while a "rules" value that is not an array is
  // refused below.
  zv::json rules = zv::json::array();
  if (parsed->is_object()) {
    if (auto it = parsed->find("rules"); it != parsed->end()) rules = std::move(*it);
  }
  if (!rules.is_array()) return zv::fail(kInvalidFile);
  // The smallest configuration that makes the core load the rules: an inline rule set, one route
  // rule that refers to it, and the direct outbound both need. Only rules the core accepts in this
  // setting are returned.
  zv::json check = {
      {"outbounds", zv::json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route",
       {{"rule_set", zv::json::array({{{"type", "inline"}, {"tag", "import-check"}, {"rules", rules}}})},
        {"rules", zv::json::array({{{"rule_set", zv::json::array({"import-check"})}, {"outbound", "direct"}}})},
        {"final", "direct"}}},
  };
  auto text = zv::to_compact(check);
  if (!text) return zv::fail(kInvalidFile);
  if (auto valid = subscription_validation::validate(core, *text); !valid) return zv::fail(kInvalidFile);
  return rules;
}

zv::Result<zv::ordered_json> read_source(const fs::path& core, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kSourceLimit) return zv::fail(kTooLarge);
  // The order of the tests matters: the two binary forms are recognised by their first bytes
  // before the UTF-8 check, which binary data could fail.
  if (bytes.substr(0, 3) == "SRS") {
    auto rules = decode(core, bytes);
    if (!rules) return std::move(rules).take_error();
    return one("rules", std::move(*rules));
  }
  // The explicit length compares exactly four raw bytes. This format has its own size limit,
  // tested before the core is started.
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x28\xB5\x2F\xFD", 4)) {
    if (bytes.size() > kMrsLimit) return zv::fail(kTooLarge);
    auto out = run_core(core, "decode-mrs", bytes);
    if (!out) return std::move(out).take_error();
    if (!*out || !utf8::valid(**out)) return zv::fail(kInvalidFile);
    return one("text", std::move(**out));
  }
  if (!utf8::valid(bytes)) return zv::fail(kInvalidFile);
  std::string_view text = trimmed_text(bytes);
  if (text.size() > kTextLimit) return zv::fail(kTooLarge);
  // Has to come before the test for "{": such a document also starts with a brace, but it is
  // passed on as text and not decoded by the core.
  if (auto parsed = zv::parse_json(text); parsed && parsed->is_object() && parsed->contains("payload"))
    return one("text", std::string(text));
  if (!text.empty()) {
    // A leading brace commits to JSON, so a decoding failure is the final answer here.
    if (text.front() == '{') {
      auto rules = decode(core, text);
      if (!rules) return std::move(rules).take_error();
      return one("rules", std::move(*rules));
    }
    // A leading comment may belong to JSON or to a plain list, so a failed decode is not an error
    // and the content falls through to text.
    if (text.substr(0, 2) == "//" || text.substr(0, 2) == "/*") {
      if (auto rules = decode(core, text)) return one("rules", std::move(*rules));
    }
  }
  return one("text", std::string(text));
}

// The core is looked up when the function is called, not when the tools are built, so a missing
// core shows up only once an import needs it.
Tools default_tools() { return {[] { return resolve_sidecar("vesmark-core"); }, {}}; }

zv::Result<zv::ordered_json> import_custom_rules(Guarded<Core>& core, const AppDirs& dirs, FileDialog& dialog,
                                                 const std::optional<std::string>& url, bool via_proxy,
                                                 const Tools& tools) {
  std::optional<std::string> proxy;
  {
    // Does not wait: while another operation holds the core, the import is refused, even for a
    // local file. The lock covers only this block, so neither the dialog nor the download holds up
    // other commands.
    auto lock = core.try_lock();
    if (!lock || lock->poisoned()) return zv::fail("native.connectionBusy");
    if (via_proxy && url) {
      if ((*lock)->phase != connection::Phase::Connected) return zv::fail("customRules.proxyRequired");
      // The port is copied while the lock is held, because the settings are not read again later.
      proxy = "http://127.0.0.1:" + std::to_string((*lock)->network_settings.proxy_port);
    }
  }
  std::optional<fs::path> picked;
  if (!url) {
    auto answer = ask(dialog);
    if (!answer) return std::move(answer).take_error();
    // A dialog closed without a choice is no error; the caller gets null.
    if (!*answer) return zv::ordered_json(nullptr);
    picked = std::move(**answer);
  }
  // Resolved before the download, so a missing configuration directory is reported without any
  // network traffic.
  auto config = dirs.config_dir();
  if (!config) return std::move(config).take_error();
  const fs::path copies = *config / "custom-rule-sources";

  std::string bytes;
  std::string source;
  if (url) {
    auto parsed = http_url(*url, false);
    if (!parsed) return std::move(parsed).take_error();
    auto got = download(*parsed, *url, proxy, tools.trust);
    if (!got) return std::move(got).take_error();
    bytes = std::move(*got);
    source = *url;
  } else {
    auto read = zv::read_file_limited(*picked, kSourceLimit, kTooLarge);
    if (!read) return std::move(read).take_error();
    bytes = std::move(*read);
    // File names need not be UTF-8, but the JSON answer does, hence the lossy conversion.
    source = utf8::lossy(picked->filename().string());
  }
  auto core_path = tools.locate_core();
  if (!core_path) return std::move(core_path).take_error();
  auto decoded = read_source(*core_path, bytes);
  if (!decoded) return std::move(decoded).take_error();
  // Taken over the bytes as received, before any trimming or decoding, so the digest matches the
  // stored copy. Importing the same content twice leads to the same file name.
  const std::string sum = digest::sha256_hex(bytes);
  if (auto stored = storage::write_private(copies / sum, bytes); !stored) return std::move(stored).take_error();
  zv::ordered_json out = zv::ordered_json::object();
  out["source"] = source;
  out["size"] = static_cast<std::uint64_t>(bytes.size());
  out["digest"] = sum;
  // Adds the single entry read_source() made, "rules" or "text", next to the fields above.
  for (auto& [key, value] : decoded->items()) out[key] = std::move(value);
  return out;
}

}  // namespace custom_rules
