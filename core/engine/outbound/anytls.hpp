// The anytls client's session, reachable without the outbound around it so that the fuzz target can
// put a server made of its bytes under it. The outbound itself registers through proxy.cpp.
#pragma once

#include <memory>
#include <string>

#include "engine/base/log.hpp"
#include "engine/base/net.hpp"

namespace zv::engine {

// One session over `io` (a stream already past TLS), opened as the outbound opens it: the login with
// the password's hash and the default scheme's padding, then the settings frame. Streams opened on it
// share the session; `close` ends it and every stream, and must be called before the loop goes away.
class AnytlsSessionHandle {
 public:
  AnytlsSessionHandle(StreamPtr io, const asio::any_io_executor& ex, Logger& log, const std::string& password);
  ~AnytlsSessionHandle();
  AnytlsSessionHandle(const AnytlsSessionHandle&) = delete;
  AnytlsSessionHandle& operator=(const AnytlsSessionHandle&) = delete;

  StreamPtr open(const Destination& to);
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zv::engine
