// The http outbound: CONNECT through an HTTP proxy, with basic authentication, extra headers, and TLS to
// the proxy itself when configured. A proxy served under a path (behind a web server that routes by
// path) gets that path as the CONNECT request's target, the destination then travelling in Host only.
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

namespace {

// Parses the options of an outbound type from the config, checks them, and opens tunnels through
// an HTTP proxy. Each dial builds the connection to the proxy, writes one request and reads the
// response head, all under one deadline; a 2xx status yields the stream, while a failure of that
// exchange closes it and returns an error. Header names, values and the path are checked at
// registration time because dial pastes them into the request unescaped.
struct HttpOptions : ServerOptions {
  std::string username;
  std::string password;
  std::optional<TlsOptions> tls;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string path;
};

// A CR or LF inside a name or value would end the header line early in dial's request. Empty text
// passes, so callers that need a name must check for that themselves.
bool header_text_ok(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

class HttpOutbound final : public Outbound {
 public:
  // A path of "/" is stored as empty, so dial then treats it as if no path were configured.
  HttpOutbound(ServiceContext& ctx, std::string tag, const HttpOptions& o, std::shared_ptr<TlsConnector> tls)
      : Outbound("http", std::move(tag), static_cast<uint8_t>(Network::tcp), detour_dependency(o.dial)),
        ctx_(ctx),
        dialer_(ctx, o.dial),
        server_(o.destination()),
        tls_(std::move(tls)),
        headers_(o.headers),
        path_(o.path == "/" ? std::string() : o.path) {
    // One of the two is enough: user "u" without a password encodes "u:". With both empty, auth_
    // stays empty and dial leaves the header out.
    if (!o.username.empty() || !o.password.empty()) auth_ = base64_encode(o.username + ":" + o.password);
  }

  Status start(Stage stage, CloseList&) override { return stage == Stage::start ? dialer_.resolve() : Status{}; }

  task<Result<StreamPtr>> dial(Metadata& m) override {
    Deadline deadline(co_await asio::this_coro::executor, dial_timeout(ctx_, dialer_.options()));
    auto conn = co_await dial_layers(dialer_, m, server_, tls_.get(), std::nullopt, deadline);
    if (!conn) co_return std::move(conn).take_error();
    StreamPtr s = std::move(*conn);
    deadline.watch(s.get());
    std::string rest;
    try {
      std::string target = m.destination.to_string();
      // For example.com:443 without a path both the target and Host are "example.com:443"; with
      // path "/p" the target becomes "/p" and Host stays the same.
      std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", path_.empty() ? target : path_, target);
      if (!auth_.empty()) req += fmt::format("Proxy-Authorization: Basic {}\r\n", auth_);
      for (const auto& [k, v] : headers_) req += fmt::format("{}: {}\r\n", k, v);
      req += "\r\n";
      co_await s->write_all(asio::buffer(req));
      std::string head = co_await read_response_head(*s, rest);
      std::string status = head.substr(0, head.find("\r\n"));
      if (!status.starts_with("HTTP/1.")) throw std::runtime_error("not an HTTP proxy");
      // "HTTP/1.1 " fills indexes 0 to 8, so the code sits at 9 to 11 and a line shorter than 12
      // cannot hold one. Any code that begins with 2 opens the tunnel.
      if (status.size() < 12 || status[9] != '2') {
        // Some proxies answer a refused login with 401 instead of 407.
        if (status.size() >= 12 && (status.compare(9, 3, "407") == 0 || status.compare(9, 3, "401") == 0)) {
          throw std::runtime_error("authentication failed: wrong username or password");
        }
        // "HTTP/1.1 403 Forbidden" is reported as "403 Forbidden". The length check matters
        // because substr(9) throws on a line shorter than 9.
        throw std::runtime_error(fmt::format("proxy refused: {}", status.size() > 9 ? status.substr(9) : status));
      }
    } catch (const std::exception& e) {
      s->close();
      co_return fail(fmt::format("http: {}", handshake_error(deadline, e)));
    }
    // The deadline covers only the setup, so it must be cancelled before the stream goes to its
    // user.
    deadline.cancel();
    // Bytes that arrived behind the response head already belong to the tunnel, as when the
    // destination speaks first, so they must be read before the rest of the stream.
    co_return with_prefix(std::move(s), std::move(rest));
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata&) override {
    co_return fail(fmt::format("{}: UDP is not supported by HTTP proxies", tag()));
  }

 private:
  // Held by reference, so the context must outlive this outbound.
  ServiceContext& ctx_;
  Dialer dialer_;
  Destination server_;
  std::shared_ptr<TlsConnector> tls_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string path_;  // empty: the usual authority-form target
  std::string auth_;
};

}  // namespace

void register_http_outbound(Registries& r) {
  r.outbounds.add(
      "http",
      [](Object& o) {
        auto rec = std::make_shared<HttpOptions>();
        read_server_options(o, *rec);
        rec->username = o.string("username");
        rec->password = o.string("password");
        rec->tls = read_tls_options(o);
        rec->path = o.string("path");
        if (const json* h = o.get("headers")) {
          if (!h->is_object()) o.fail("headers", "expected an object");
          for (const auto& [k, v] : h->items()) {
            // Of an array only the first element counts, if it is a string: ["a", "b"] gives "a".
            // Other kinds of value become empty text, and the header is sent without a value.
            std::string value = v.is_string() ? v.get<std::string>()
                                : v.is_array() && !v.empty() && v.front().is_string() ? v.front().get<std::string>()
                                                                                       : std::string();
            if (k.empty() || k.find(':') != std::string::npos || !header_text_ok(k) || !header_text_ok(value)) {
              o.fail("headers", fmt::format("invalid header \"{}\"", k));
            }
            rec->headers.emplace_back(k, value);
          }
        }
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const HttpOptions&>(rec);
        // The path goes into the request line as it is, so it must be one token of a request target.
        if (!o.path.empty() && (o.path.front() != '/' || std::any_of(o.path.begin(), o.path.end(), [](char c) {
                                  // The cast keeps bytes from 0x80 up out of the control range
                                  // where char is signed; without it they would be negative and be
                                  // rejected.
                                  return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
                                }))) {
          return fail("invalid http path: it must begin with \"/\" and hold no spaces or control characters");
        }
        std::shared_ptr<TlsConnector> tls;
        // Without enabled TLS the pointer stays null, and dial passes that null on to dial_layers.
        if (o.tls && o.tls->enabled) {
          auto c = TlsConnector::create(*o.tls, o.server);
          if (!c) return std::move(c).take_error();
          tls = std::move(*c);
        }
        return std::shared_ptr<Outbound>(std::make_shared<HttpOutbound>(ctx, tag, o, std::move(tls)));
      });
}

}  // namespace zv::engine
