/*
 * Measures a node's download and upload speed through its probe inbound and emits progress events
 * on the way. A download is one long GET whose curl callbacks count bytes, check the answer and
 * abort the transfer when time or the byte limit is reached, so curl reporting an error is often
 * the normal end. An upload is a series of POSTs on one handle, each sized from the speed of the
 * one before and counted only when the server confirms its exact size. Both watch the session's
 * stopped flag and return a `SpeedResult`.
 */
#include "src/diagnostics/probe_speed.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "src/diagnostics/probe_http.hpp"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Shared by both directions and counted from before the first request, so connecting uses up part
// of it.
constexpr Seconds kTestTime(10.0);
constexpr std::uint64_t kSmallestChunk = 65'536;
constexpr std::uint64_t kLargestChunk = 67'108'864;
constexpr long kReadBuffer = 65'536;
constexpr std::size_t kUploadBodyKept = 4'096;
constexpr long kConnectTimeoutMs = 8'000;
constexpr Seconds kHeadTimeout(25.0);
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
    "Safari/537.36";

// 1,250,000 bytes in 1 s give 10 Mbit/s. Zero bytes in zero seconds would give NaN, so callers
// keep `seconds` above zero.
double mbits_per_second(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) * 8.0 / 1'000'000.0 / seconds;
}

std::uint64_t whole_millis(Seconds elapsed) {
  const double ms = std::floor(elapsed.count() * 1000.0);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void emit(EventSink& events, std::string_view event, double mbps, std::uint64_t bytes) {
  zv::ordered_json payload = zv::ordered_json::object();
  payload["mbps"] = mbps;
  payload["bytes"] = bytes;
  (void)events.emit(event, payload);  // a lost progress event only leaves the gauge behind
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for negative char values, which bytes above 0x7f can
  // be.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool visible_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

// Headers of the last response curl received (a redirect's are replaced by the next response's).
struct HeaderLog {
  std::map<std::string, std::string> fields;
  // curl calls this once per header line, and the line is not null-terminated. Names are stored in
  // lower case, so lookups must use lower case; a repeated field keeps its last value.
  static size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HeaderLog*>(user);
    const std::string_view line(data, size * count);
    // A status line starts a new response. Clearing here also drops the headers of the proxy's
    // answer to CONNECT, which curl passes to this callback too.
    if (line.starts_with("HTTP/")) {
      self->fields.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->fields[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * count;
  }
  [[nodiscard]] const std::string* find(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

// State of one attempt at one address. `decided` is set by the first body data, `measuring` once
// that answer was accepted, and `finished` when time or the byte limit ended a good measurement.
// `speed` reads these flags to tell a wanted abort from a failure.
struct Download {
  EventSink* events = nullptr;
  const Session* session = nullptr;
  CURL* handle = nullptr;
  HeaderLog headers;
  Clock::time_point start, interval_start;
  std::uint64_t limit = 0;
  std::uint64_t total = 0, interval_bytes = 0;
  double peak = 0;
  bool decided = false, measuring = false, finished = false, head_timed_out = false;
  std::optional<std::string> error;  // set where this side aborted the transfer

  void note_interval(Clock::time_point now) {
    const Seconds span = now - interval_start;
    // Shorter spans keep accumulating, so one burst of data does not produce an inflated rate.
    if (span < std::chrono::milliseconds(250)) return;
    const double rate = mbits_per_second(interval_bytes, span.count());
    emit(*events, kSpeedEvent, rate, total);
    // Reads the clock again so that the time spent emitting the event is not charged to the next
    // interval.
    interval_start = Clock::now();
    if (!std::isnan(rate)) peak = std::max(peak, rate);
    interval_bytes = 0;
  }

  // Any return value other than `n` makes curl abort with a write error; each abort therefore
  // first records its reason in `error` or `finished`.
  static size_t body(char* data, size_t size, size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const size_t n = size * count;
    if (!d->decided) {
      // The answer is judged once, on its first data, when the status and headers are complete. A
      // refused answer adds nothing to `total`.
      d->decided = true;
      long status = 0;
      curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) {
        d->error = http_status_error(status);
        return 0;
      }
      if (!valid_download(status, d->headers.find("content-length"), d->headers.find("content-type"))) {
        d->error = "native.probeInvalidTransfer";
        return 0;
      }
      d->measuring = true;
    }
    if (d->session->stopped.load()) {
      d->error = "native.probeStopped";
      return 0;
    }
    (void)data;
    d->total += n;
    d->interval_bytes += n;
    const auto now = Clock::now();
    d->note_interval(now);
    // The bytes just received are already counted, so `total` can end above the limit by up to one
    // read.
    if (d->total > d->limit || Clock::now() - d->start >= kTestTime) {
      d->finished = true;
      return 0;
    }
    return n;
  }

  // Runs between reads and while the transfer stalls: the stopped flag, the 10 s of the measurement
  // (so a stalled read ends the test with what was measured) and the response head's time limit.
  static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* d = static_cast<Download*>(user);
    if (d->session->stopped.load()) {
      d->error = "native.probeStopped";
      return 1;
    }
    const auto elapsed = Clock::now() - d->start;
    // Before the body begins, only the 25 s head limit applies; the 10 s limit needs `measuring`.
    if (d->measuring && elapsed >= kTestTime) {
      d->finished = true;
      return 1;
    }
    if (!d->decided && elapsed >= kHeadTimeout) {
      d->head_timed_out = true;
      return 1;
    }
    return 0;
  }

  [[nodiscard]] SpeedResult result() const {
    const Seconds elapsed = Clock::now() - start;
    SpeedResult r;
    r.mbps = mbits_per_second(total, std::max(elapsed.count(), 0.001));
    // A download that ends within 250 ms closes no interval and leaves `peak` at 0, so the average
    // serves as the lower bound.
    r.peak_mbps = std::isnan(r.mbps) ? peak : std::max(peak, r.mbps);
    r.bytes = total;
    r.millis = whole_millis(elapsed);
    return r;
  }
};

// Counts the answer's body without storing it; with no write callback curl would print it to
// standard output.
struct UploadAnswer {
  std::size_t kept = 0;
  bool cut = false;
  static size_t body(char*, size_t size, size_t count, void* user) {
    auto* self = static_cast<UploadAnswer*>(user);
    const size_t n = size * count;
    // Exactly 4,096 bytes are still accepted. One more cuts the transfer, and `cut` lets
    // `speed_up` treat the resulting write error as harmless.
    if (self->kept + n > kUploadBodyKept) {
      self->cut = true;
      return 0;
    }
    self->kept += n;
    return n;
  }
};

std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
  // below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

zv::ordered_json SpeedResult::to_json() const {
  zv::ordered_json out = zv::ordered_json::object();
  out["mbps"] = mbps;
  out["peakMbps"] = peak_mbps;
  out["bytes"] = bytes;
  out["millis"] = millis;
  return out;
}

// Refuses answers that are clearly not a file. A missing length or type is accepted, and so is a
// length that does not parse; only a length of exactly 0 is refused.
bool valid_download(long status, const std::string* content_length, const std::string* content_type) {
  if (status == 204) return false;
  if (content_length) {
    if (auto n = parse_count(*content_length); n && *n == 0) return false;
  }
  if (content_type && visible_ascii(*content_type)) {
    const std::string type = lower(*content_type);
    for (const char* refused : {"text/html", "application/json", "text/plain"})
      if (type.find(refused) != std::string::npos) return false;
  }
  return true;
}

// Sizes the next chunk to last about two seconds at the measured rate: 65,536 bytes in 0.5 s lead
// to 262,144. The result stays between the smallest and largest chunk.
std::uint64_t next_chunk(std::uint64_t n, double seconds) {
  const double wanted = 2.0 * static_cast<double>(n) / seconds;
  // The negated comparison also sends NaN to the smallest chunk.
  if (!(wanted >= static_cast<double>(kSmallestChunk + 1))) return kSmallestChunk;
  if (wanted >= static_cast<double>(kLargestChunk)) return kLargestChunk;
  return static_cast<std::uint64_t>(wanted);
}

zv::Result<SpeedResult> speed(EventSink& events, const Settings& settings, const std::string& session,
                              const std::string& tag) {
  // `found` shares ownership of the session, so the raw pointer given to each `Download` stays
  // valid even if the session ends during the test.
  auto found = target(session, tag);
  if (!found) return std::move(found).take_error();
  char error_buffer[CURL_ERROR_SIZE];
  auto handle = proxied_handle(*found, settings, error_buffer);
  if (!handle) return std::move(handle).take_error();
  CURL* h = handle->get();
  CurlList headers;
  for (const char* field : {"Accept-Encoding: identity", "Cache-Control: no-cache"})
    headers.reset(curl_slist_append(headers.release(), field));
  // curl does not copy this list; `headers` has to live until the last transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Replaces the no-redirect setting of `proxied_handle`, because download addresses may forward
  // to the real file.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBuffer);
  // Without this curl never calls the progress callback, and a stalled transfer would notice
  // neither the stop nor the time limits.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

  // Holds the failure of the latest address, so the last one is reported, unlike the latency test,
  // which keeps the first.
  std::string kept = "native.probeInvalidTransfer";
  for (const auto& url : settings.download_urls) {
    if (found->session->stopped.load()) return zv::fail("native.probeStopped");
    Download d;
    d.events = &events;
    d.session = found->session.get();
    d.handle = h;
    d.limit = settings.download_limit;
    // `d` is new for every address, so the callbacks must be pointed at it again before each
    // transfer.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderLog::collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &d.headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Download::body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Download::progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &d);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    d.start = d.interval_start = Clock::now();
    error_buffer[0] = '\0';
    const CURLcode code = curl_easy_perform(h);
    // Checked before `code`, because a completed measurement ends by aborting and curl reports
    // that as an error.
    if (d.finished) return d.result();
    // A read broken by the end of the session (its core is killed) reports the stop, not the break.
    if (d.error == "native.probeStopped" || found->session->stopped.load()) return zv::fail("native.probeStopped");
    // Once data was accepted this address decides the outcome and the remaining ones are not
    // tried.
    if (d.measuring) {
      // The body broke off after data arrived: the read's own error.
      if (code != CURLE_OK) return zv::fail(error_buffer[0] ? error_buffer : curl_easy_strerror(code));
      return d.result();
    }
    if (d.error) {
      kept = *d.error;
    } else if (d.head_timed_out) {
      kept = "native.probeTimedOut";
    } else if (code != CURLE_OK) {
      kept = describe_request_error(code, error_buffer);
    } else {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      // A 2xx answer without any body byte is refused like any other non-download.
      kept = status >= 200 && status <= 299 ? "native.probeInvalidTransfer" : http_status_error(status);
    }
  }
  return zv::fail(kept);
}

zv::Result<SpeedResult> speed_up(EventSink& events, const Settings& settings, const std::string& session,
                                 const std::string& tag) {
  auto found = target(session, tag);
  if (!found) return std::move(found).take_error();
  char error_buffer[CURL_ERROR_SIZE];
  auto handle = proxied_handle(*found, settings, error_buffer);
  if (!handle) return std::move(handle).take_error();
  CURL* h = handle->get();
  CurlList headers;
  // "Expect:" keeps curl from waiting for a 100-continue the speed-test server never sends.
  for (const char* field : {"Content-Type: application/octet-stream", "Accept-Encoding: identity", "Expect:"})
    headers.reset(curl_slist_append(headers.release(), field));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_URL, settings.upload_url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);

  const auto start = Clock::now();
  double peak = 0;
  // Only bytes the server confirmed; it drives the limit, the average and the choice between a
  // result and an error.
  std::uint64_t total = 0;
  std::uint64_t chunk = kSmallestChunk;
  double last_rate = 0;  // bytes per second of the last chunk
  const auto confirmed = [&]() -> zv::Result<SpeedResult> {
    // Covers an upload limit of 0 too, where the loop ends before anything is sent.
    if (total == 0) return zv::fail("native.probeInvalidTransfer");
    const Seconds elapsed = Clock::now() - start;
    return SpeedResult{mbits_per_second(total, std::max(elapsed.count(), 0.001)), peak, total, whole_millis(elapsed)};
  };
  // A failure once bytes were confirmed ends the test with what the server confirmed.
  const auto failed = [&](std::string error) -> zv::Result<SpeedResult> {
    if (total > 0) return confirmed();
    return zv::fail(std::move(error));
  };
  for (;;) {
    const Seconds elapsed = Clock::now() - start;
    if (elapsed >= kTestTime || total >= settings.upload_limit) return confirmed();
    if (found->session->stopped.load()) return zv::fail("native.probeStopped");
    // The loop has just checked that `total` is below the limit, so the subtraction cannot wrap,
    // and the last chunk lands exactly on it.
    const std::uint64_t n = std::min(chunk, settings.upload_limit - total);
    // A chunk that cannot finish at the last measured rate in the time left is not started.
    if (total > 0 && last_rate > 0 && static_cast<double>(n) / last_rate > (kTestTime - elapsed).count())
      return confirmed();
    // curl reads POSTFIELDS from this memory without copying it, so it must outlive the transfer.
    const std::vector<char> payload(n, '\0');
    HeaderLog answer_headers;
    UploadAnswer answer;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderLog::collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer_headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &UploadAnswer::body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    // Lets a chunk begun inside the 10 s run on to 12 s after the start: one begun at 9.5 s gets
    // 2.5 s.
    const Seconds limit = elapsed <= kTestTime ? Seconds(12.0) - elapsed : Seconds(2.0);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(limit.count() * 1000.0)));
    const auto chunk_start = Clock::now();
    error_buffer[0] = '\0';
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const bool head_arrived = status != 0;
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && answer.cut)) {
      // With no response status there is nothing else to judge. If a head did arrive, its status
      // and confirmed count are examined first, so a refusal is reported as such and not as a
      // broken transfer.
      if (!head_arrived) return failed(describe_request_error(code, error_buffer));
    }
    if (found->session->stopped.load()) return zv::fail("native.probeStopped");
    if (status < 200 || status > 299) return failed(http_status_error(status));
    const std::string* count = answer_headers.find("cf-meta-upload-bytes");
    std::optional<std::uint64_t> parsed;
    if (count && visible_ascii(*count)) parsed = parse_count(*count);
    // A 2xx status alone is not enough: without a matching count the chunk is not added.
    if (!parsed || *parsed != n) return failed("native.probeInvalidTransfer");
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && answer.cut))
      return failed(error_buffer[0] ? error_buffer : curl_easy_strerror(code));
    // The floor keeps both rates finite. A chunk of 65,536 bytes in 0.5 s gives about 1.05 Mbit/s
    // and a `last_rate` of 131,072 bytes per second, from which the next round predicts whether
    // its chunk still fits.
    const double chunk_seconds = std::max(Seconds(Clock::now() - chunk_start).count(), 0.001);
    const double rate = mbits_per_second(n, chunk_seconds);
    total += n;
    emit(events, kSpeedUpEvent, rate, total);
    if (!std::isnan(rate)) peak = std::max(peak, rate);
    last_rate = static_cast<double>(n) / chunk_seconds;
    chunk = next_chunk(n, chunk_seconds);
  }
}

}  // namespace probe
