/*
 * Sends one file or one text message to a peer over HTTP or HTTPS. A file is hashed on a separate
 * thread pool, matched to a kept upload session or offered afresh, and then uploaded in a loop
 * that asks the peer before each attempt how many bytes it holds and streams from there. A poller
 * coroutine can run beside that loop; it shares the client and a stop flag that is set when the
 * send ends. A text message takes a shorter path, with one request whose status decides the
 * result.
 */
#include "sender.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "common/await_on.hpp"
#include "common/files.hpp"
#include "lan-service/src/checksum.hpp"
#include "lan-service/src/security.hpp"
#include "lan-service/src/texts.hpp"

namespace lan_service::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kPreparePath = "/api/localsend/v2/prepare-upload";
constexpr std::string_view kOffsetPath = "/api/zorvantel/v1/upload-offset";
constexpr std::string_view kUploadPath = "/api/localsend/v2/upload";
constexpr std::string_view kCancelPath = "/api/localsend/v2/cancel";
// Bounds the farewell to an old session, so a peer that does not answer cannot hold up the new
// offer for long.
constexpr std::chrono::seconds kCancelLimit{5};
constexpr std::string_view kNoToken = "接收端未返回该文件的上传 token";
constexpr std::string_view kNotFinished = "续传多次仍未完成";

// Hashing a large file takes seconds; it runs here so the event loop's threads keep serving.
asio::thread_pool& hash_pool() {
  // Created on first use and shared by every send. A job keeps its thread until the digest is
  // done, so at most two files are hashed at once and a third waits.
  static asio::thread_pool pool(2);
  return pool;
}

// A coroutine function, not a capturing lambda: the lambda's captures would not outlive its frame.
asio::awaitable<LanResult<std::string>> hash_job(std::filesystem::path path) {
  auto digest = checksum::sha256_file(path);
  OPENSSL_thread_stop();  // the pool's threads outlive every caller; they keep no OpenSSL state
  co_return digest;
}

asio::awaitable<LanResult<std::string>> digest_off_loop(std::filesystem::path path) {
  co_return co_await zv::await_on(hash_pool(), hash_job(std::move(path)));
}

// Used by both the offset query and the upload, so the two name the same session, file and token;
// the upload appends its offset.
std::string session_query(const UploadSession& s) {
  return fmt::format("sessionId={}&fileId={}&token={}", query_value(s.session_id), query_value(s.file_id),
                     query_value(s.token));
}

// Passes a transport error through unchanged and turns a status outside 2xx or an unreadable body
// into an Http error. The count is returned as the peer gave it, not checked against the file
// size; callers do that.
LanResult<std::uint64_t> read_ack(const LanResult<tls::HttpResponse>& answer) {
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299)
    return LanError::http(fmt::format("HTTP status client error ({})", answer->status));
  auto ack = read_upload_ack(answer->body);
  if (ack.index() != 0) return LanError::http("error decoding response body");
  return std::get<0>(ack).received;
}

// A file read straight into the chunk of the request body, as much as fits per call.
struct FileSource {
  // Owns the descriptor, with -1 meaning none is open. `sent` counts the bytes read for the body,
  // which upload_range needs once the request is over.
  int fd = -1;
  std::uint64_t sent = 0;
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
  LanResult<std::size_t> read(char* buf, std::size_t cap) {
    std::size_t filled = 0;
    // A read may return less than asked for, so the loop goes on until the buffer is full or the
    // file ends. With a nonzero cap, a result of 0 means end of file.
    while (filled < cap) {
      ssize_t n = ::read(fd, buf + filled, cap - filled);
      if (n < 0) {
        // A signal interrupted the call before it read anything; trying again loses no data.
        if (errno == EINTR) continue;
        return LanError::http(fmt::format("error sending request: {}", std::strerror(errno)));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    sent += filled;
    return filled;
  }
};

// Polls the peer's count every period and reports it; stops reporting once `stop` is set (the call
// that started it has ended or was dropped) and ends at the next wake-up.
asio::awaitable<void> progress_poller(std::shared_ptr<tls::Client> client, tcp::endpoint peer, UploadSession session,
                                      ProgressTarget target, std::uint64_t size, SendTiming timing,
                                      std::shared_ptr<std::atomic<bool>> stop) {
  ProgressReporter reporter(target.updates, target.task_id, size);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next = std::chrono::steady_clock::now();
  while (!stop->load()) {
    asio::steady_timer limit(ex, timing.poll_limit);
    // Whichever finishes first cancels the other. Index 0 is the query's answer, which may itself
    // be an error, and index 1 is the time limit. Neither an error nor a timeout is reported; the
    // next tick simply asks again.
    auto r = co_await (upload_offset_query(*client, peer, session) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The send may have ended while the query was under way, and its late count should not follow
    // the final update.
    if (stop->load()) break;
    if (r.index() == 0) {
      auto& got = std::get<0>(r);
      if (got) reporter.report(std::min(got.value(), size));
    }
    // The next tick on the grid; ticks missed during a long query are skipped.
    next += timing.poll_period;
    // With a period of 250 ms and a first query of 800 ms, next moves from 250 to 750, the latest
    // tick already past, so the wait below ends at once and the following tick is 1000. The period
    // must be above zero, or this loop would not end.
    auto now = std::chrono::steady_clock::now();
    while (next + timing.poll_period <= now) next += timing.poll_period;
    tick.expires_at(next);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Stops the poller however the call ends.
struct ProgressMonitor {
  // Held by shared_ptr because the detached poller still reads the flag after this object is gone.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ~ProgressMonitor() { stop->store(true); }
};

}  // namespace

std::optional<PeerUrl> parse_base_url(std::string_view url) {
  PeerUrl out;
  if (url.starts_with("https://")) {
    out.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string_view host, port;
  if (url.starts_with("[")) {
    auto close = url.find(']');
    if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':') return std::nullopt;
    host = url.substr(1, close - 1);
    port = url.substr(close + 2);
  } else {
    auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  boost::system::error_code ec;
  // Accepts literal addresses alone; a host name fails here, and no lookup is made.
  auto addr = asio::ip::make_address(std::string(host), ec);
  // Five digits keep p at 99999 or less, so the sum below cannot overflow before the check against
  // 65535. A trailing path fails too, by length or by its slash.
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  out.endpoint = tcp::endpoint(addr, static_cast<std::uint16_t>(p));
  return out;
}

std::string base_url(bool tls, const tcp::endpoint& ep) {
  const char* scheme = tls ? "https" : "http";
  // The brackets keep the colons of the address apart from the one before the port, as
  // parse_base_url expects.
  if (ep.address().is_v6()) return fmt::format("{}://[{}]:{}", scheme, ep.address().to_string(), ep.port());
  return fmt::format("{}://{}:{}", scheme, ep.address().to_string(), ep.port());
}

std::string query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex.
  // "a&b" becomes "a%26b".
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

asio::awaitable<LanResult<std::uint64_t>> upload_offset_query(const tls::Client& client, tcp::endpoint peer,
                                                              const UploadSession& session) {
  std::string target = fmt::format("{}?{}", kOffsetPath, session_query(session));
  auto answer = co_await client.request(peer, http::verb::post, std::move(target));
  co_return read_ack(answer);
}

asio::awaitable<LanResult<std::uint64_t>> upload_range(const tls::Client& client, tcp::endpoint peer,
                                                       const UploadSession& session, const std::filesystem::path& path,
                                                       std::uint64_t offset) {
  // Shared because the body callback needs it during the request and this function reads `sent`
  // afterwards. The file closes when the last holder lets go.
  auto source = std::make_shared<FileSource>();
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) co_return LanError::io(zv::os_error_text(errno));
  // When the offset equals the file size, the first read returns 0 and the upload has an empty
  // body.
  if (::lseek(source->fd, static_cast<off_t>(offset), SEEK_SET) < 0) co_return LanError::io(zv::os_error_text(errno));
  // Named, not a temporary inside the co_await: GCC 12 destroys such a temporary twice.
  tls::Client::BodySource body = [source](char* buf, std::size_t cap) { return source->read(buf, cap); };
  std::string target = fmt::format("{}?{}&offset={}", kUploadPath, session_query(session), offset);
  // For a 2xx answer without a body, the count is worked out here: a 10000-byte file resumed at
  // 4096 reads 5904 bytes and gives 10000. Other answers go through read_ack.
  auto answer = co_await client.request_streamed(peer, http::verb::post, std::move(target), std::move(body));
  // A receiver of the published protocol answers 200 with no body: everything sent arrived.
  if (answer && answer->status >= 200 && answer->status <= 299 && answer->body.empty())
    co_return offset + source->sent;
  co_return read_ack(answer);
}

asio::awaitable<LanResult<void>> send_file_with_progress(std::string base, protocol::DeviceInfo local,
                                                         std::filesystem::path path,
                                                         std::optional<std::string> expected,
                                                         std::optional<ProgressTarget> progress,
                                                         tls::Identity identity,
                                                         std::shared_ptr<std::optional<UploadSession>> kept,
                                                         SendTiming timing) {
  std::error_code ec;
  // Taken once and used for the rest of the call as the offered size, the cap on offsets and the
  // mark an upload must reach.
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) co_return LanError::io(zv::os_error_text(ec.value()));
  const std::string name = path.filename().string();
  // lossy_utf8 changes a name only where it is not UTF-8, so the comparison is a validity test. An
  // empty name comes from a path that ends in a slash.
  if (name.empty() || name == "." || name == ".." || security::lossy_utf8(name) != name)
    co_return LanError::invalid_path(path.string());
  // Needed before any traffic, since both the match with a kept session and the offer to the peer
  // use the digest.
  auto digest = co_await digest_off_loop(path);
  if (!digest) co_return digest.error();

  auto url = parse_base_url(base);
  if (!url) co_return LanError::config(fmt::format("bad peer address {}", base));
  auto built = tls::client(url->tls, expected, &identity);
  if (!built) co_return built.error();
  auto client = std::make_shared<tls::Client>(std::move(built.value()));
  const tcp::endpoint peer = url->endpoint;

  // Continue in the session of an earlier call when the peer still knows it and the file is the same;
  // a session that is not continued is ended on the peer, so its partial data goes with it.
  std::optional<UploadSession> session;
  // A null `kept` means the caller keeps no session; an empty optional inside it means there is
  // none yet.
  if (kept && *kept && (*kept)->size == size && (*kept)->digest == digest.value()) {
    // Only success matters here, as the upload loop asks for the count again. Any failure, a lost
    // connection included, counts as a session that is not known.
    auto known = co_await upload_offset_query(*client, peer, **kept);
    if (known) session = **kept;
  }
  // Reached when the file has changed or the query failed. The result is ignored, because a failed
  // cancel should not stop the new offer.
  if (kept && *kept && !session) {
    std::string old_session = (*kept)->session_id;
    (void)co_await cancel_upload_session(*client, peer, std::move(old_session), kCancelLimit);
  }
  if (!session) {
    UploadSession fresh;
    // This id is the key in the request's file map, the id in the file entry and the key under
    // which the peer's token is looked up.
    fresh.file_id = uuid_v4();
    fresh.size = size;
    fresh.digest = digest.value();
    protocol::PrepareUploadRequest req;
    req.info = local;
    protocol::FileDto dto;
    dto.id = fresh.file_id;
    dto.file_name = name;
    dto.size = size;
    dto.file_type = "application/octet-stream";
    dto.sha256 = digest.value();
    req.files.emplace(fresh.file_id, std::move(dto));
    std::string target(kPreparePath), body = write_json(req);
    auto answer = co_await client->request(peer, http::verb::post, std::move(target), std::move(body));
    if (!answer) co_return answer.error();
    if (answer->status < 200 || answer->status > 299)
      co_return LanError::http(fmt::format("HTTP status client error ({})", answer->status));
    auto parsed = read_prepare_upload_response(answer->body);
    if (parsed.index() != 0) co_return LanError::http("error decoding response body");
    auto& res = std::get<0>(parsed);
    auto token = res.files.find(fresh.file_id);
    // The peer accepted the request but listed no token for this file, and without one it cannot
    // be uploaded.
    if (token == res.files.end()) co_return LanError::protocol(std::string(kNoToken));
    fresh.session_id = res.session_id;
    fresh.token = token->second;
    session = std::move(fresh);
  }
  // Stored before the first upload, so a call that is dropped or fails later leaves the caller a
  // session to continue in.
  if (kept) *kept = session;

  // Declared outside the `if` so that it lives as long as the coroutine's frame: an early
  // co_return or a destroyed frame then stops the poller as well.
  std::optional<ProgressMonitor> monitor;
  if (progress) {
    monitor.emplace();
    auto ex = co_await asio::this_coro::executor;
    // The poller is detached and may sleep on for up to a period after this call ends, so it takes
    // its own copies and a share of the client instead of references into this frame.
    asio::co_spawn(ex, progress_poller(client, peer, *session, *progress, size, timing, monitor->stop), asio::detached);
  }

  auto ex = co_await asio::this_coro::executor;
  unsigned attempts = 0;
  for (;;) {
    auto offset_now = co_await upload_offset_query(*client, peer, *session);
    // A failed query does not end the attempt; the file is sent from the start and the upload's
    // answer decides.
    std::uint64_t offset = offset_now ? offset_now.value() : 0;
    // A peer that holds the whole file still confirms it through an upload (with nothing left to
    // send), so a transfer counts as delivered only when the peer said so.
    if (offset > size) offset = size;
    auto sent = co_await upload_range(*client, peer, *session, path, offset);
    // Tested after an upload, so an empty file also needs one confirmed request. A success with
    // too small a count is treated as a failed attempt.
    if (sent && sent.value() >= size) break;
    ++attempts;
    if (attempts > timing.max_retries) {
      // The last attempt decides the error: an upload that was answered but fell short gives the
      // protocol error, a failed one gives its own.
      if (sent) co_return LanError::protocol(std::string(kNotFinished));
      co_return sent.error();
    }
    // With the default timing the waits are 150, 300, 450, 600 and 750 ms, 2250 ms in total over
    // six uploads.
    asio::steady_timer wait(ex, timing.retry_step * attempts);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (progress) {
    // Stops the poller before the final update, so that the full count is meant to be the last one
    // the caller sees.
    monitor.reset();
    if (progress->updates) progress->updates(ProgressUpdate{size, size, progress->task_id});
  }
  co_return LanResult<void>{};
}

asio::awaitable<LanResult<void>> cancel_upload_session(const tls::Client& client, tcp::endpoint peer,
                                                       std::string session_id, std::chrono::milliseconds limit) {
  std::string target = fmt::format("{}?sessionId={}", kCancelPath, query_value(session_id));
  auto answer = co_await client.request(peer, http::verb::post, std::move(target), {}, "application/json", limit);
  if (!answer) co_return answer.error();
  if (answer->status < 200 || answer->status > 299)
    co_return LanError::http(fmt::format("HTTP status client error ({})", answer->status));
  co_return LanResult<void>{};
}

}  // namespace lan_service::transport

namespace lan_service::messages {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<LanResult<void>> send_text(std::string base, std::optional<std::string> expected,
                                           tls::Identity identity, TextRequest request,
                                           std::chrono::milliseconds limit) {
  // Checked before the client is built, so a refused text costs no connection. Unlike a file, a
  // message is sent once and not retried.
  if (auto ok = validate_text(request.text); !ok) co_return ok.error();
  auto url = transport::parse_base_url(base);
  if (!url) co_return LanError::config(fmt::format("bad peer address {}", base));
  auto client = tls::client(url->tls, std::move(expected), &identity);
  if (!client) co_return client.error();
  std::string target = "/api/zorvantel/v1/messages", body = write_json(request), type = "application/json";
  auto answer = co_await client->request(url->endpoint, http::verb::post, std::move(target), std::move(body),
                                         std::move(type), limit);
  if (!answer) co_return answer.error();
  unsigned status = answer->status;
  // Kept apart from other HTTP failures so the caller can tell a peer without this route from one
  // that refused the text (403).
  if (status == 404 || status == 405) co_return LanError{ErrorKind::TextUnsupported, {}, {}};
  if (status == 200) co_return LanResult<void>{};
  if (status == 403) co_return LanError{ErrorKind::Rejected, {}, {}};
  if (status >= 400 && status <= 599) co_return LanError::http(fmt::format("HTTP status error ({})", status));
  // Whatever is left is not an error status, yet not the expected 200 either: a 204, for example,
  // ends here and does not count as delivered.
  co_return LanError::protocol("Unexpected message acknowledgement");
}

}  // namespace lan_service::messages
