/*
 * Carries out one HTTP request to the controller on the loopback address and reports either a
 * reply or the stage that failed. The steps run in a fixed order, connect, write, read the head,
 * then perhaps the body, and the first error ends the exchange. The outcome starts as a Send
 * failure, so early exits return it untouched and only later stages change it.
 */
#include "src/diagnostics/controller_http.hpp"
#include "common/cloexec.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace controller_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<Outcome> exchange(tray_speed::Endpoint endpoint, Call call) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  Outcome out;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once and not renewed, so connecting, writing and reading share the same time budget.
  stream.expires_after(call.deadline);
  const tcp::endpoint peer(asio::ip::address_v4::loopback(), endpoint.port);
  if (zv::open_cloexec(stream.socket(), peer.protocol())) co_return out;
  if (auto [ec] = co_await stream.async_connect(peer, token); ec) co_return out;

  http::request<http::string_body> req{http::string_to_verb(call.method), call.path, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint.port));
  req.set(http::field::authorization, "Bearer " + endpoint.secret);
  req.keep_alive(false);
  if (call.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *call.json_body;
  }
  // Must follow the body, because it derives the Content-Length header from it.
  req.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(stream, req, token); ec) co_return out;

  beast::flat_buffer buffer;
  // The limits have to be in place before the head is read, as the declared length is checked
  // there.
  http::response_parser<http::string_body> parser;
  // Without a body to read, its declared length does not matter.
  if (call.read_body) parser.body_limit(call.body_limit);
  else parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, token); ec) {
    // A declared length over the limit is refused while the head is parsed.
    if (ec == http::error::body_limit) out.failure = Failure::TooLarge;
    co_return out;
  }
  Reply reply;
  reply.status = parser.get().result_int();
  // A reply that is complete with its head, such as one with length 0, has nothing left to read.
  if (call.read_body && reply.status < 400 && !parser.is_done()) {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, token);
    if (ec) {
      // A chunked body declares no total length, so it can pass the limit only here.
      out.failure = ec == http::error::body_limit ? Failure::TooLarge : Failure::Read;
      co_return out;
    }
    reply.body = std::move(parser.get().body());
  }
  // The reply is already complete, so an error while closing does not change the outcome.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  out.reply = std::move(reply);
  co_return out;
}

std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that the shift yields an index from 0 to 15. The two UTF-8
  // bytes of "é", C3 and A9, become "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace controller_http
