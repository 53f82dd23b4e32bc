/*
 * Builds and parses HTTP/3 by hand on top of QUIC streams. A request goes from a field list
 * through QPACK encoding and framing onto a new bidirectional stream; the answer comes back
 * through one growing buffer, cut into frames and then decoded. The control stream is opened
 * separately, and the request path does not open it. The frame reader reports an oversized frame
 * by throwing, and the response reader turns that into a failed result.
 */
#include "engine/transport/h3.hpp"

#include <nghttp3/nghttp3.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/stream.hpp"

namespace zv::engine {

// Type and length are QUIC varints, one byte up to 63: a 5-byte payload gets a one-byte length, a
// 100-byte one two bytes.
std::string h3_frame(uint64_t type, std::string_view payload) {
  std::string f;
  write_quic_varint(f, type);
  write_quic_varint(f, payload.size());
  f.append(payload);
  return f;
}

Result<std::string> h3_encode_headers(const H3Fields& fields) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* enc = nullptr;
  // Capacity 0 means no dynamic table, so each block stands alone and a fresh encoder per call is
  // enough.
  if (nghttp3_qpack_encoder_new(&enc, 0, mem) != 0) return fail("http/3: cannot encode headers");
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) {
    // nghttp3 wants mutable pointers but only reads here. The entries point into `fields` without
    // copying.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  int rv = nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  std::string out;
  if (rv == 0) {
    // The prefix is filled in by the same encode call but must come first in the block. `ebuf` is
    // not sent: without a dynamic table there are no encoder instructions.
    out.append(reinterpret_cast<char*>(pbuf.pos), nghttp3_buf_len(&pbuf));
    out.append(reinterpret_cast<char*>(rbuf.pos), nghttp3_buf_len(&rbuf));
  }
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  nghttp3_qpack_encoder_del(enc);
  if (rv != 0) return fail("http/3: cannot encode headers");
  return out;
}

// A repeated field name keeps only its last value.
std::optional<std::map<std::string, std::string>> h3_decode_headers(std::string_view block) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* dec = nullptr;
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_decoder_new(&dec, 0, 0, mem) != 0) return std::nullopt;
  if (nghttp3_qpack_stream_context_new(&sctx, 0, mem) != 0) {
    nghttp3_qpack_decoder_del(dec);
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  bool ok = false;
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // Each call yields at most one field and says how many bytes it used. The final 1 says the
    // whole block is present, so a truncated one is an error.
    auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
    if (n < 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      out[std::string(reinterpret_cast<char*>(name.base), name.len)] =
          std::string(reinterpret_cast<char*>(value.base), value.len);
      // The decoder hands over a reference to each emitted name and value; they are released only
      // after the copies above.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      continue;
    }
    // A block that needs a dynamic table we never allowed is blocked, not final: refused.
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) ok = true;
    break;
  }
  nghttp3_qpack_stream_context_del(sctx);
  nghttp3_qpack_decoder_del(dec);
  if (!ok) return std::nullopt;
  return out;
}

// `buf` must be the same object across calls on a stream, since one read may bring part of the
// next frame. False means the stream ended; whatever is left in `buf` is then an incomplete frame.
task<bool> h3_read_frame(Stream& s, std::string& buf, uint64_t& type, std::string& payload, size_t limit) {
  for (;;) {
    uint64_t len = 0;
    size_t a = read_quic_varint(buf, 0, type);
    // Zero means the varint is not complete yet. With a=1, b=2 and len=100, the frame needs 103
    // bytes in `buf`.
    size_t b = a == 0 ? 0 : read_quic_varint(buf, a, len);
    if (b != 0) {
      // Judged on the length alone, before waiting for the payload, so a peer cannot make the
      // buffer grow to any size it announces.
      if (len > limit) throw std::runtime_error(fmt::format("an HTTP/3 frame of {} bytes, more than {} allowed", len, limit));
      if (buf.size() >= a + b + len) {
        payload = buf.substr(a + b, len);
        buf.erase(0, a + b + len);
        co_return true;
      }
    }
    if (!co_await read_at_least(s, buf, buf.size() + 1)) co_return false;
  }
}

task<Result<StreamPtr>> h3_open_control(QuicConnection& conn) {
  auto control = co_await conn.open_uni_stream();
  if (!control) co_return control;
  std::string preface;
  write_quic_varint(preface, 0x00);  // the control stream's type
  // HTTP/3 wants SETTINGS as the first frame here. An empty one keeps the defaults, including no
  // QPACK dynamic table, which is what the decoder above assumes.
  preface += h3_frame(h3::kSettings, {});
  try {
    co_await (*control)->write_all(asio::buffer(preface));
  } catch (const boost::system::system_error& e) {
    co_return fail(fmt::format("http/3 control stream: {}", stream_error_text(e)));
  }
  // The caller must keep this stream open: HTTP/3 treats its closing as a connection error.
  co_return control;
}

namespace {

// Frame types a server may not send on a request stream: the control stream's own, pushes (we allow
// none) and HTTP/2's types that HTTP/3 reserves.
bool forbidden_on_request(uint64_t type) {
  switch (type) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0d:
      return true;
    default:
      return false;
  }
}

}  // namespace

task<Result<H3Response>> h3_read_response(Stream& s, size_t max_body, bool head_only) {
  H3Response r;
  bool have_head = false;
  std::string buf;
  try {
    for (;;) {
      uint64_t type = 0;
      std::string payload;
      // The type is unknown until the frame is read, so the larger limit applies to all; the
      // body's own limit is checked below.
      if (!co_await h3_read_frame(s, buf, type, payload, std::max(h3::kMaxHeaderBlock, max_body))) {
        if (!buf.empty()) co_return fail("the server ended the stream inside an HTTP/3 frame");
        if (!have_head) co_return fail("the server ended the stream without an answer");
        co_return r;
      }
      if (forbidden_on_request(type)) {
        co_return fail(fmt::format("the server sent an HTTP/3 frame of type {:#x} on a request stream", type));
      }
      if (type == h3::kHeaders) {
        if (have_head) continue;  // trailers carry nothing we use
        auto decoded = h3_decode_headers(payload);
        if (!decoded) co_return fail("the server's HTTP/3 header block does not decode");
        auto it = decoded->find(":status");
        const std::string status = it == decoded->end() ? std::string() : it->second;
        // Checking for three digits first keeps `std::stoi` from throwing or accepting something
        // like "+20".
        if (status.size() != 3 || status.find_first_not_of("0123456789") != std::string::npos) {
          co_return fail("the server's HTTP/3 answer has no valid status");
        }
        int code = std::stoi(status);
        if (code < 100 || code > 599) co_return fail(fmt::format("the server's HTTP/3 answer has status {}", status));
        // `have_head` stays false, so data or the stream's end right after a 1xx is still an
        // error.
        if (code < 200) continue;  // informational: the final answer follows
        r.status = code;
        r.headers = std::move(*decoded);
        have_head = true;
        if (head_only) co_return r;
      } else if (type == h3::kData) {
        if (!have_head) co_return fail("the server sent HTTP/3 data before its headers");
        // Counts the total over all frames: with a limit of 100, frames of 60 and 50 fail at the
        // second.
        if (r.body.size() + payload.size() > max_body) {
          co_return fail(fmt::format("the server's HTTP/3 answer is larger than {} bytes", max_body));
        }
        r.body += payload;
      }
      // Other (unknown, reserved) types are skipped, as HTTP/3 requires.
    }
  } catch (const boost::system::system_error& e) {
    co_return fail(stream_error_text(e));
  } catch (const std::exception& e) {
    // Catches the oversized frame thrown by the frame reader.
    co_return fail(error_text(e));
  }
}

task<Result<H3Response>> h3_request(QuicConnection& conn, const H3Fields& head, std::string_view body,
                                    size_t max_body, bool head_only) {
  // Encoded before a stream is opened, so a failure here costs none.
  auto block = h3_encode_headers(head);
  if (!block) co_return std::move(block).take_error();
  auto opened = co_await conn.open_stream();
  if (!opened) co_return std::move(opened).take_error();
  StreamPtr s = std::move(*opened);
  std::string out = h3_frame(h3::kHeaders, *block);
  if (!body.empty()) out += h3_frame(h3::kData, body);
  try {
    co_await s->write_all(asio::buffer(out));
    // Ends only our direction, telling the server the request is complete; the answer is still
    // read.
    s->shutdown_write();
  } catch (const boost::system::system_error& e) {
    s->close();
    co_return fail(stream_error_text(e));
  }
  auto r = co_await h3_read_response(*s, max_body, head_only);
  s->close();
  co_return r;
}

}  // namespace zv::engine
