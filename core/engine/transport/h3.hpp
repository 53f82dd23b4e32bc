// HTTP/3 (RFC 9114) over a QUIC connection, as much as a client sending single requests needs: frames,
// header blocks in QPACK without a dynamic table (we announce none, so a server may not use one), our
// control stream, and reading one response off a request stream. hysteria2's login and DNS over HTTP/3
// both ride it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/net.hpp"
#include "engine/transport/quic.hpp"

namespace zv::engine {

using H3Fields = std::vector<std::pair<std::string, std::string>>;

struct H3Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, as HTTP/3 sends them
  std::string body;
};

namespace h3 {
constexpr uint64_t kData = 0x00;
constexpr uint64_t kHeaders = 0x01;
constexpr uint64_t kSettings = 0x04;
constexpr size_t kMaxHeaderBlock = 64 * 1024;
}  // namespace h3

[[nodiscard]] std::string h3_frame(uint64_t type, std::string_view payload);
[[nodiscard]] Result<std::string> h3_encode_headers(const H3Fields& fields);
// Decodes a header block that refers to no dynamic table; nullopt when it does not decode.
[[nodiscard]] std::optional<std::map<std::string, std::string>> h3_decode_headers(std::string_view block);

// Reads one frame of at most `limit` bytes off `s`, `buf` holding what was read beyond it; false at the
// end of the stream. An oversized frame throws.
task<bool> h3_read_frame(Stream& s, std::string& buf, uint64_t& type, std::string& payload, size_t limit);

// Opens our control stream (its type and empty SETTINGS). It must stay open while the connection lives.
task<Result<StreamPtr>> h3_open_control(QuicConnection& conn);

// Reads the response to a request already sent on `s`: informational answers are skipped, unknown frame
// types ignored, a body beyond `max_body` refused. With `head_only` it returns once the final header
// block arrived; otherwise it reads to the end of the stream. Errors say what the server did wrong.
task<Result<H3Response>> h3_read_response(Stream& s, size_t max_body, bool head_only = false);

// One request on a new stream of `conn`: the header block, the body as one DATA frame, the end of the
// stream, then the response as `h3_read_response` reads it.
task<Result<H3Response>> h3_request(QuicConnection& conn, const H3Fields& head, std::string_view body,
                                    size_t max_body, bool head_only = false);

}  // namespace zv::engine
