/*
 * Turns one source text into bytes of bounded size. load_bytes tries its choices in a fixed order:
 * an http or https address, an explicit path, a stored template, then a plain file of that name. A
 * download is one blocking curl transfer, during which fetch and the two callbacks share an
 * Exchange on fetch's stack. The body callback stops a transfer by setting a flag and returning 0,
 * so fetch has to look at the flags before curl's own result code.
 */
#include "subconv/load.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/files.hpp"
#include "subconv/util.hpp"
#include "templates/store.hpp"

namespace subconv::load {

namespace {

zv::Result<Loaded> read_path(std::string_view source, size_t limit) {
  auto bytes = zv::read_file_limited(std::string(source), limit, fmt::format("file is larger than {} bytes", limit));
  if (!bytes) return zv::fail(fmt::format("read {}: {}", util::quote(source), bytes.error()));
  return Loaded{std::move(*bytes), false};
}

struct Exchange {
  CURL* curl = nullptr;
  std::string status_line;  // of the last response head: redirects and 100 Continue come before it
  std::string body;
  size_t limit = 0;
  bool refused = false;  // the final status was not 2xx, so the body was not read
  bool too_large = false;
};

// curl passes one header line a call, line end included. "HTTP/1.1 404 Not Found" is stored as
// "404 Not Found", and each later head overwrites the earlier one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t space = line.find(' ');
    ex->status_line = space == std::string_view::npos ? std::string() : util::trim(line.substr(space + 1));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    ex->refused = true;
    return 0;  // stops the transfer: an error page is never read
  }
  // The subtraction cannot wrap, as the body never grows past the limit. With a limit of 10 and 8
  // bytes held, a chunk of 2 still fits and a chunk of 3 is refused whole.
  if (size * count > ex->limit - ex->body.size()) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, size * count);
  return size * count;
}

}  // namespace

// One slash or backslash anywhere is enough: "a/b" is a path, while "a.yaml" is not and goes to
// the template store first.
bool is_explicit_path(std::string_view text) {
  if (text.empty()) return false;
  if (text == "." || text == "..") return true;
  if (text.rfind("/", 0) == 0 || text.rfind("./", 0) == 0 || text.rfind("../", 0) == 0) return true;
  return text.find_first_of("/\\") != std::string_view::npos;
}

zv::Result<std::string> fetch(std::string_view url, std::string_view user_agent, std::chrono::milliseconds timeout,
                              size_t limit) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return zv::fail(fmt::format("create request {}: cannot start the HTTP client", util::quote(url)));
  Exchange ex;
  ex.curl = curl.get();
  ex.limit = limit;
  char error[CURL_ERROR_SIZE] = {};
  std::string target(url), agent(user_agent);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Redirects may lead to another web address but never to a local file or another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl takes a timeout of 0 as no limit, so zero and negative durations become 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // A declared length over the limit is refused before the body; the write callback bounds the rest.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  if (!agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // A stop from on_body comes back as a write error, so its flag is tested before rc. The second
  // half catches a non-2xx answer with an empty body, for which on_body never ran.
  if (ex.refused || (rc == CURLE_OK && (code < 200 || code > 299))) {
    std::string status = ex.status_line.empty() ? std::to_string(code) : ex.status_line;
    return zv::fail(fmt::format("fetch {}: HTTP {}", util::quote(url), status));
  }
  if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return zv::fail(fmt::format("read response {}: body is larger than {} bytes", util::quote(url), limit));
  if (rc != CURLE_OK) {
    std::string cause = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    // Once a 2xx head has arrived, what fails is the body.
    const char* what = code >= 200 && code <= 299 ? "read response" : "fetch";
    return zv::fail(fmt::format("{} {}: {}", what, util::quote(url), cause));
  }
  return std::move(ex.body);
}

zv::Result<Loaded> load_bytes(std::string_view source, std::string_view user_agent, std::chrono::milliseconds timeout,
                              size_t limit) {
  // Other schemes fall through: "c:/a.yaml" parses as a URI with scheme "c", and its slash then
  // makes it a path.
  if (auto url = boost::urls::parse_uri(source); url && url->has_scheme()) {
    std::string scheme = util::lower(url->scheme());
    if (scheme == "http" || scheme == "https") {
      auto body = fetch(source, user_agent, timeout, limit);
      if (!body) return std::move(body).take_error();
      return Loaded{std::move(*body), false};
    }
  }
  if (is_explicit_path(source)) return read_path(source, limit);
  // An error here ends the load; only a name the store does not hold goes on to the file system.
  auto found = templates::read(source);
  if (!found) return zv::fail(fmt::format("read template {}: {}", util::quote(source), found.error()));
  if (*found) {
    if ((*found)->bytes.size() > limit)
      return zv::fail(fmt::format("read template {}: file is larger than {} bytes", util::quote(source), limit));
    return Loaded{std::move((*found)->bytes), (*found)->embedded};
  }
  return read_path(source, limit);
}

}  // namespace subconv::load
