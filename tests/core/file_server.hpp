// A loopback HTTP/1.1 server for download tests: each request is answered by a handler the test sets,
// with a fixed length or chunked, then the connection is closed. Requests are recorded.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace zv::test {

struct FileRequest {
  std::string target;
  std::string if_none_match;
};

struct FileResponse {
  int status = 200;
  std::string body;
  std::string etag;
  bool chunked = false;
  std::string location;
};

class FileServer {
 public:
  using Handler = std::function<FileResponse(const FileRequest&)>;
  // Listens on `port` of 127.0.0.1, or on a free one when it is 0.
  explicit FileServer(Handler handler, uint16_t port = 0);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<FileRequest> requests();
  void set_handler(Handler handler);
  // Bytes the server managed to write, over all responses.
  [[nodiscard]] size_t sent() const { return sent_.load(); }
  // Closes the listener and stops serving; the port refuses connections afterwards.
  void stop();

 private:
  void accept();
  void serve(boost::asio::ip::tcp::socket s);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::mutex mu_;
  Handler handler_;
  std::vector<FileRequest> requests_;
  std::thread thread_;
  bool stopped_ = false;
  std::atomic<size_t> sent_{0};
};

}  // namespace zv::test
