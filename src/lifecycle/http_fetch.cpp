/*
 * Performs one blocking HTTP exchange on a fresh curl handle and returns the status, headers and
 * body. perform sets the options and runs the transfer; meanwhile curl calls on_header and
 * on_body, which fill the Exchange on perform's stack. Afterwards perform uses the flags they left
 * there to tell a failed exchange from a usable response that was cut short.
 */
#include "src/lifecycle/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace http_fetch {

namespace {

// Concurrent first callers wait here until the one initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two callbacks share with perform. It points at the caller's request and the live
// handle, so it is valid only while perform runs.
struct Exchange {
  Response response;
  CURL* handle = nullptr;
  const Request* request = nullptr;
  std::size_t limit = 0;
  bool head_done = false;
  bool aborted_by_limit = false;
};

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// curl hands over one header line per call. "Content-Type: text/html" is stored as "content-type"
// and "text/html"; a line without a colon is ignored. Returning anything but the full size would
// abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (an interim 1xx, or the next hop): only the last one counts.
    ex->response.headers.clear();
    ex->head_done = false;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends the head; from here on a failed transfer still yields a response.
    ex->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ex->response.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  auto& body = ex->response.body;
  // The min keeps the subtraction from wrapping. With a limit of 10, 8 bytes held and a piece of
  // 5, room is 2: two bytes are kept, and since 5 > 2 the body is marked over the limit.
  size_t room = ex->limit - std::min(ex->limit, body.size());
  const size_t kept = std::min(room, n);
  body.append(data, kept);
  if (ex->request->on_body && kept > 0) {
    // curl reports -1 for a length it does not know, which reaches the callback as no value.
    curl_off_t announced = -1;
    curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    ex->request->on_body(kept, announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced)) : std::nullopt);
  }
  // A body of exactly the limit is not over it. With the default limit of 0, the first body byte
  // ends the transfer.
  if (n > room) {
    ex->response.body_over_limit = true;
    ex->aborted_by_limit = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl fills the detail buffer only when it has more to say than the general text for the code.
std::string failure_text(CURLcode code, const char* detail) {
  if (detail && *detail) return std::string(curl_easy_strerror(code)) + ": " + detail;
  return curl_easy_strerror(code);
}

}  // namespace

zv::Result<Response> perform(const Request& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return zv::fail("failed to initialise the HTTP client");
  CURL* h = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.handle = h;
  ex.request = &request;
  ex.limit = request.body_limit;

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    // curl drops a header given as "Name:"; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return zv::fail("failed to build the request headers");
    // Appending to a non-empty list returns the same head. Ownership is given up first because
    // reset would otherwise free the list that next points to. On a failed append the old list is
    // still owned and gets freed.
    static_cast<void>(header_list.release());
    header_list.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals, which would affect the whole multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl reads 0 as no time limit, so a zero or negative timeout becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
  // An empty proxy name turns off the proxy variables of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.trust.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.trust.ca_file->c_str());
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // The explicit size lets the body contain zero bytes. curl does not copy the data given below,
    // so the request must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = status;
  // A write error caused by on_body's own stop at the limit is an expected end. Any other failure
  // is an error only if no complete head arrived; a timeout halfway through the body of a 200
  // returns status 200, the bytes so far and read_error.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.aborted_by_limit)) {
    if (!ex.head_done || status == 0) return zv::fail(failure_text(code, error_buffer));
    ex.response.read_error = failure_text(code, error_buffer);
  }
  if (!request.follow_redirects) {
    char* location = nullptr;
    // The string belongs to the handle, so it is copied before the handle is cleaned up.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      ex.response.location = std::string(location);
  }
  return std::move(ex.response);
}

std::string without_urls(std::string text, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    // An empty string is found at every position and erasing it removes nothing, so the loop below
    // would never end.
    if (url.empty()) continue;
    // The search resumes where the text was cut, since what followed has moved up to that
    // position.
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
  }
  return text;
}

}  // namespace http_fetch
