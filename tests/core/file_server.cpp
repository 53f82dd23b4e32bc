/*
 * Answers HTTP requests on loopback from a replaceable handler function, for tests that download
 * something. One background thread runs the event loop: an accepted connection is served to its
 * end before the next accept is queued. `mu_` guards the handler, the request log and the stop
 * flag, which the test's threads share with that thread.
 */
#include "file_server.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace zv::test {

namespace asio = boost::asio;
using asio::ip::tcp;

FileServer::FileServer(Handler handler, uint16_t port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)), handler_(std::move(handler)) {
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, because `run` returns at once when it has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

FileServer::~FileServer() { stop(); }

void FileServer::stop() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (stopped_) return;
    stopped_ = true;
  }
  io_.stop();
  // Stopping the loop does not interrupt a response in progress, so the join waits for it.
  if (thread_.joinable()) thread_.join();
  // Closed only now, so "server gone" holds when this returns.
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::vector<FileRequest> FileServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FileServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FileServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec != asio::error::operation_aborted) std::fprintf(stderr, "file server: accept: %s\n", ec.message().c_str());
      return;
    }
    serve(std::move(s));
    accept();
  });
}

// Served one at a time on the server's thread; the test downloads are small or are cut short by the
// client, so blocking writes are fine here.
void FileServer::serve(tcp::socket s) {
  boost::system::error_code ec;
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return;
    head.append(buf, n);
  }
  FileRequest req;
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a".
  if (sp1 != std::string::npos && sp2 != std::string::npos) req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  auto inm = head.find("\r\nIf-None-Match: ");
  if (inm != std::string::npos) {
    // 17 is the length of the searched text, including its leading line break and the space after
    // the colon.
    auto start = inm + 17;
    req.if_none_match = head.substr(start, head.find("\r\n", start) - start);
  }
  Handler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Copied under the lock but called outside it, so a handler may itself call `requests` or
    // `set_handler` without deadlock.
    h = handler_;
  }
  FileResponse r = h(req);
  std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", r.status);
  if (!r.etag.empty()) out += fmt::format("ETag: {}\r\n", r.etag);
  if (!r.location.empty()) out += fmt::format("Location: {}\r\n", r.location);
  if (r.status == 304) {
    out += "\r\n";
    sent_ += asio::write(s, asio::buffer(out), ec);
  } else if (r.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    sent_ += asio::write(s, asio::buffer(out), ec);
    for (size_t pos = 0; pos < r.body.size() && !ec; pos += 65536) {
      std::string_view part = std::string_view(r.body).substr(pos, 65536);
      // Chunk sizes are hexadecimal: a body of 70000 bytes goes out as chunks 10000 (65536 bytes)
      // and 1170 (4464 bytes).
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", part.size(), part);
      sent_ += asio::write(s, asio::buffer(chunk), ec);
    }
    // Sent only after a complete body, so a broken transfer is not marked as finished. These five
    // bytes are not added to `sent_`.
    if (!ec) asio::write(s, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  } else {
    out += fmt::format("Content-Length: {}\r\n\r\n", r.body.size());
    sent_ += asio::write(s, asio::buffer(out), ec);
    if (!ec) sent_ += asio::write(s, asio::buffer(r.body), ec);
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Let the client read to the end before the socket goes.
  while (!ec) (void)s.read_some(asio::buffer(buf), ec);
}

}  // namespace zv::test
