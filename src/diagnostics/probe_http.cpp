/*
 * Builds the curl handle that the latency and speed tests share, and turns curl results, HTTP
 * statuses and durations into the forms those tests report. `proxied_handle` fixes the route and
 * the credentials; callers add the address, time limits and callbacks themselves.
 */
#include "src/diagnostics/probe_http.hpp"

#include <boost/beast/http/status.hpp>

#include <cmath>
#include <limits>

#include "tun-service/src/message.hpp"

namespace probe {

zv::Result<CurlHandle> proxied_handle(const Target& target, const Settings& settings, char* error_buffer) {
  // Runs once per process, on the first call; a failure is remembered and refuses every later
  // handle too.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return zv::fail(curl_easy_strerror(global));
  CurlHandle handle(curl_easy_init());
  if (!handle) return zv::fail("could not create an HTTP client");
  CURL* h = handle.get();
  error_buffer[0] = '\0';
  const std::string proxy = "http://127.0.0.1:" + std::to_string(target.port);
  const auto& c = target.session->credentials;
  // The chain stops at the first option curl rejects, so no half-configured handle is returned.
  // curl copies string options, which is why the local `proxy` may go away, but it keeps the
  // `error_buffer` pointer, so the caller's buffer must outlive the handle.
  bool ok = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, c.username.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, c.password.c_str()) == CURLE_OK &&
            // Plain-HTTP targets go through the tunnel too, so every request carries the same path.
            curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (ok && settings.ca_file) ok = curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK;
  if (!ok) return zv::fail(error_buffer[0] ? error_buffer : "could not set up the HTTP client");
  return handle;
}

std::string describe_request_error(CURLcode code, const char* error_buffer) {
  if (code == CURLE_OPERATION_TIMEDOUT) return "native.probeTimedOut";
  // curl's buffer holds the more detailed text but may be empty, in which case the generic text
  // for the code is used.
  const std::string text = error_buffer && error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  return message::msg("native.probeFailed", {{"error", message::text(text)}});
}

std::string status_text(long code) {
  namespace http = boost::beast::http;
  const auto status = http::int_to_status(static_cast<unsigned>(code));
  const std::string phrase =
      status == http::status::unknown ? std::string("<unknown status code>") : std::string(http::obsolete_reason(status));
  return std::to_string(code) + " " + phrase;
}

std::string http_status_error(long code) {
  return message::msg("native.probeHttpStatus", {{"status", message::text(status_text(code))}});
}

// Rounds down: 1.2349 s gives 1234.
std::uint32_t whole_millis_u32(double seconds) {
  const double ms = std::floor(seconds * 1000.0);
  // Written as a negation so that NaN also gives 0. Converting NaN or a value out of range to an
  // integer would be undefined, hence the cap below as well.
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

}  // namespace probe
