// The HTTP side of the node tests: a libcurl handle whose only proxy is one probe inbound (with the
// session's credentials), and the texts of failed requests and of HTTP statuses.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "src/diagnostics/probe.hpp"

namespace probe {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// A handle through the probe inbound at 127.0.0.1:`port`, trusting `settings.ca_file` when set, with no
// redirects, no timeouts and no user agent of its own. `error_buffer` receives curl's detailed texts.
[[nodiscard]] zv::Result<CurlHandle> proxied_handle(const Target& target, const Settings& settings,
                                                    char* error_buffer);

// "native.probeTimedOut" for a timeout, else "native.probeFailed" with the innermost error text.
[[nodiscard]] std::string describe_request_error(CURLcode code, const char* error_buffer);

// "<code> <reason phrase>", "<unknown status code>" as the phrase of a code without one.
[[nodiscard]] std::string status_text(long code);
// "native.probeHttpStatus" with `status` = status_text(code).
[[nodiscard]] std::string http_status_error(long code);

// Whole milliseconds, capped at 4,294,967,295.
[[nodiscard]] std::uint32_t whole_millis_u32(double seconds);

}  // namespace probe
