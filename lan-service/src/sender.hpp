// The sending side of the LAN transfer protocol: one file to one peer (prepare, ask the peer how much
// it holds, stream the rest, retry), the progress poller that reports what the peer has written, and
// the text request. The peer's own byte count is the only resume state: a paused or broken transfer
// continues in the upload session it began (the receiver keys partial files by session and file), so
// the caller may hand a session back in; a session the peer no longer knows is replaced by a new one.
// Nothing here holds a lock; dropping a running call (cancellation of its coroutine) abandons the
// request in flight and stops its poller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lan-service/src/lib.hpp"
#include "lan-service/src/tls.hpp"
#include "lan-service/src/transport.hpp"

namespace lan_service::transport {

// Where progress of one outgoing file goes.
struct ProgressTarget {
  UpdateSender updates;
  std::string task_id;
};

// An upload session on the peer, kept so that a later call continues in it. `size` and `digest` are
// those of the file as offered; a file that changed since is offered afresh.
struct UploadSession {
  std::string session_id;
  std::string file_id;
  std::string token;
  std::uint64_t size = 0;
  std::string digest;
};

// The pacing of one call; tests shorten it.
struct SendTiming {
  std::chrono::milliseconds retry_step{150};  // wait attempt x step between attempts
  unsigned max_retries = 5;                   // uploads after the first
  std::chrono::milliseconds poll_period{250};
  std::chrono::milliseconds poll_limit{800};
};

// "https://192.168.1.2:53317", "http://[fe80::1]:53317": the scheme decides TLS. None when it is not
// of that form.
struct PeerUrl {
  bool tls = false;
  boost::asio::ip::tcp::endpoint endpoint;
};
[[nodiscard]] std::optional<PeerUrl> parse_base_url(std::string_view base_url);
// "https://1.2.3.4:5" / "http://[::1]:5" for an endpoint.
[[nodiscard]] std::string base_url(bool tls, const boost::asio::ip::tcp::endpoint& endpoint);

// Percent-encodes everything but the unreserved characters of RFC 3986, so that a value the peer chose
// (a session id or token) cannot add or change query parameters.
[[nodiscard]] std::string query_value(std::string_view value);

// The peer's byte count for the file (POST upload-offset); Http for every failure.
[[nodiscard]] boost::asio::awaitable<LanResult<std::uint64_t>> upload_offset_query(
    const tls::Client& client, boost::asio::ip::tcp::endpoint peer, const UploadSession& session);

// Streams the file from `offset` to its end (POST upload with the offset) and returns the `received`
// of a 2xx answer; Io when the file cannot be opened or positioned, Http for everything else.
[[nodiscard]] boost::asio::awaitable<LanResult<std::uint64_t>> upload_range(const tls::Client& client,
                                                                             boost::asio::ip::tcp::endpoint peer,
                                                                             const UploadSession& session,
                                                                             const std::filesystem::path& path,
                                                                             std::uint64_t offset);

// Delivers one file: metadata, name, digest, prepare (or the session handed in through `session`, when
// the peer still knows it and the file is unchanged), then offset query and upload, at most
// 1 + max_retries uploads. Success only when the peer answered an upload with a count that reaches
// the size: a peer that merely reports holding the whole file is still asked to confirm it with an
// (empty) upload, so nothing is reported delivered that the peer did not finish. `session`, when
// given, receives the session in use as soon as there is one.
[[nodiscard]] boost::asio::awaitable<LanResult<void>> send_file_with_progress(
    std::string base_url, protocol::DeviceInfo local, std::filesystem::path path,
    std::optional<std::string> expected_fingerprint, std::optional<ProgressTarget> progress, tls::Identity identity,
    std::shared_ptr<std::optional<UploadSession>> session = {}, SendTiming timing = {});

// Tells the peer that an upload session is over (POST cancel): the peer ends its files, a running
// upload among them, and deletes their partial data. `limit` bounds the exchange; Http on failure.
[[nodiscard]] boost::asio::awaitable<LanResult<void>> cancel_upload_session(const tls::Client& client,
                                                                            boost::asio::ip::tcp::endpoint peer,
                                                                            std::string session_id,
                                                                            std::chrono::milliseconds limit);

}  // namespace lan_service::transport

namespace lan_service::messages {

// POST /api/zorvantel/v1/messages: 404/405 TextUnsupported, 200 success, 403 Rejected, other 4xx/5xx
// Http, anything else Protocol "Unexpected message acknowledgement". InvalidText before any traffic.
[[nodiscard]] boost::asio::awaitable<LanResult<void>> send_text(std::string base_url,
                                                                std::optional<std::string> expected_fingerprint,
                                                                tls::Identity identity, TextRequest request,
                                                                std::chrono::milliseconds limit);

}  // namespace lan_service::messages
