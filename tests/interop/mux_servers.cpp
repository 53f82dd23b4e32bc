/*
 * Serves the far end of multiplexed connections on loopback: streams arrive over smux, yamux or
 * HTTP/2, and each is joined to a TCP connection of its own on this machine. MuxServer accepts
 * clients and gives each a worker thread, where a MuxConn runs a poll loop. Client bytes go
 * through feed() and client_data() to flush_up(); upstream bytes go through up_data() and
 * to_client() to flush_client(). A connection's streams and buffers belong to its worker alone,
 * while the counters, the stop flag and the last path are shared through the server. A chosen
 * fault breaks the exchange at a set point.
 */
#include "mux_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace zv::test {

namespace {

// Returns true only once all `n` bytes are with the kernel, since a frame cut short would put the
// client out of step with what follows. A full socket is polled for up to a second, then tried
// again.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Connects while still blocking, so a refused port is known at once, and only then turns
// non-blocking. flush_up() and run() rely on that: one slow upstream must not stall the other
// streams.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Big-endian reads without a bounds check; callers test the size first. The casts keep a byte such
// as 0xBC from being sign-extended: 0x01 0xBC gives 444.
uint32_t rd16(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]); }
uint32_t rd32(const std::string& s, size_t i) { return rd16(s, i) << 16 | rd16(s, i + 2); }
void wr16(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
void wr32(std::string& s, uint32_t v) {
  wr16(s, v >> 16);
  wr16(s, v & 0xFFFF);
}

// Length of a SOCKS-form address at `i` (type, address, port); 0 when incomplete, -1 when malformed.
int socks_len(const std::string& s, size_t i, uint16_t* port) {
  if (s.size() <= i) return 0;
  size_t n = 0;
  switch (static_cast<uint8_t>(s[i])) {
    case 1: n = 1 + 4 + 2; break;
    case 4: n = 1 + 16 + 2; break;
    case 3:
      if (s.size() <= i + 1) return 0;
      // A domain brings its own length byte: a name of 20 characters takes 1 + 1 + 20 + 2 = 24
      // bytes.
      n = 1 + 1 + static_cast<uint8_t>(s[i + 1]) + 2;
      break;
    default: return -1;
  }
  if (s.size() < i + n) return 0;
  // The port is the last two bytes for all three address types, so it is found from the end.
  if (port != nullptr) *port = static_cast<uint16_t>(rd16(s, i + n - 2));
  return static_cast<int>(n);
}

// Padding of the first frames each way: length, padding length, data, padding.
struct PadCodec {
  // Frames done in this direction. After 16 the bytes go bare, so both ends must count alike, and
  // sending and receiving each need a codec of their own.
  int frames = 0;
  std::string buf;
  std::string decode(const std::string& raw) {
    std::string out;
    buf += raw;
    while (frames < 16) {
      if (buf.size() < 4) return out;
      size_t len = rd16(buf, 0), pad = rd16(buf, 2);
      // A frame is taken only when its padding has arrived too. With length 5 and padding 7 it
      // needs 16 bytes: 5 are handed on and all 16 erased.
      if (buf.size() < 4 + len + pad) return out;
      out += buf.substr(4, len);
      buf.erase(0, 4 + len + pad);
      ++frames;
    }
    out += buf;
    buf.clear();
    return out;
  }
  std::string encode(const std::string& plain) {
    if (frames >= 16) return plain;
    std::string out;
    for (size_t at = 0; at < plain.size();) {
      // The sixteenth frame may end inside `plain`; what is left must then go out bare.
      if (frames >= 16) {
        out += plain.substr(at);
        break;
      }
      // The length field has 16 bits, so longer input is split: 70000 bytes become 65535 and 4465.
      size_t n = std::min<size_t>(plain.size() - at, 0xFFFF);
      // The size varies by frame but is the same on each run: 7 for frame 0, 20 for frame 1, 7 +
      // 195 = 202 for frame 15.
      size_t pad = 7 + frames * 13 % 200;
      wr16(out, static_cast<uint32_t>(n));
      wr16(out, static_cast<uint32_t>(pad));
      out += plain.substr(at, n);
      out.append(pad, 'p');
      at += n;
      ++frames;
    }
    return out;
  }
};

struct SStream {
  uint32_t id = 0;
  int up = -1;
  bool connected = false;  // stream request read and destination connected
  std::string req;         // bytes before the request is complete (gun bytes for gRPC)
  // Bytes held back for the upstream socket and for the client, until the socket, the yamux window
  // or nghttp2 takes them.
  std::string to_up, to_client;
  // Each side can end on its own while the other still sends; `fin_sent` and `up_shut` keep an end
  // from being passed on twice.
  bool up_eof = false, client_fin = false, fin_sent = false, up_shut = false;
  uint32_t window = 256 * 1024;  // yamux: what the client lets us send
  // Set while nghttp2 has put this stream's body aside for want of data. It will not ask again
  // until flush_client() resumes it.
  bool h2_deferred = false;
};

constexpr size_t kUpRead = 16384;

}  // namespace

// One client connection, driven by run(). It owns the upstream sockets and the HTTP/2 session but
// not `fd`, which serve() closes. Any step can end the connection by setting `dead`, which run()
// tests before its next round.
struct MuxConn {
  MuxServer& srv;
  int fd;
  MuxServer::Mode mode;
  int stage = 0;  // 0 trojan request, 1 preamble, 2 frames
  bool padding = false;
  PadCodec rx_pad, tx_pad;
  std::string raw, in;
  std::map<uint32_t, std::unique_ptr<SStream>> streams;
  nghttp2_session* h2 = nullptr;
  bool dead = false;

  MuxConn(MuxServer& s, int f) : srv(s), fd(f), mode(s.mode_) {
    // Where request_streams() holds there is no preamble: the first byte already belongs to
    // HTTP/2, so the session must exist before run() reads.
    stage = s.request_streams() ? 2 : s.trojan_ ? 0 : 1;
    if (stage == 2) start_h2();
  }
  ~MuxConn() {
    for (auto& [id, st] : streams) {
      if (st->up >= 0) ::close(st->up);
    }
    if (h2 != nullptr) nghttp2_session_del(h2);
  }

  void send_raw(const std::string& plain) {
    std::string wire = padding ? tx_pad.encode(plain) : plain;
    if (!send_all(fd, wire.data(), wire.size())) dead = true;
  }

  // --- smux / yamux frames ---
  void smux(uint8_t cmd, uint32_t sid, const std::string& payload = {}) {
    // Header of 8 bytes, little-endian unlike yamux: 32768 payload bytes on stream 3 give 00 80 03
    // 00 00 00 after version and command.
    std::string f;
    f += '\x01';
    f += static_cast<char>(cmd);
    f += static_cast<char>(payload.size() & 0xFF);
    f += static_cast<char>(payload.size() >> 8);
    for (int i = 0; i < 4; ++i) f += static_cast<char>(sid >> (8 * i));
    send_raw(f + payload);
  }
  void yamux(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len, const std::string& payload = {}) {
    // `len` is passed apart from the payload because only data frames count bytes in it; a window
    // update carries credit there and a ping its value.
    std::string f;
    f += '\0';
    f += static_cast<char>(type);
    wr16(f, flags);
    wr32(f, sid);
    wr32(f, len);
    send_raw(f + payload);
  }

  // Bytes from the upstream (or our status byte) towards the client on stream `st`.
  void to_client(SStream& st, const std::string& data) {
    st.to_client += data;
    flush_client(st);
  }
  void flush_client(SStream& st) {
    if (mode == MuxServer::Mode::smux) {
      // No window limits smux here, so the whole buffer goes out and the end of the stream can
      // follow directly.
      while (!st.to_client.empty()) {
        size_t n = std::min<size_t>(st.to_client.size(), 32768);
        smux(2, st.id, st.to_client.substr(0, n));
        st.to_client.erase(0, n);
      }
      if (st.up_eof && !st.fin_sent) {
        st.fin_sent = true;
        smux(1, st.id);
      }
    } else if (mode == MuxServer::Mode::yamux) {
      // With 40000 bytes held and a window of 35000, frames of 32768 and 2232 go out and 5000
      // bytes wait for the client's next window update. The FIN waits for them as well.
      while (!st.to_client.empty() && st.window > 0) {
        size_t n = std::min<size_t>({st.to_client.size(), size_t{32768}, size_t{st.window}});
        yamux(0, 0, st.id, static_cast<uint32_t>(n), st.to_client.substr(0, n));
        st.to_client.erase(0, n);
        st.window -= static_cast<uint32_t>(n);
      }
      if (st.up_eof && st.to_client.empty() && !st.fin_sent) {
        st.fin_sent = true;
        yamux(1, 4, st.id, 0);
      }
    } else if (h2 != nullptr && st.h2_deferred) {
      // Nothing is written here: nghttp2 is told to call the read callback again, and the next
      // flush_h2() collects the frames.
      st.h2_deferred = false;
      nghttp2_session_resume_data(h2, static_cast<int32_t>(st.id));
    }
  }

  void open_stream(uint32_t id) {
    auto st = std::make_unique<SStream>();
    st->id = id;
    ++srv.streams_;
    // These streams name no destination in their bytes, so all go to the fixed upstream port at
    // once. For the others client_data() connects after reading the request.
    if (srv.request_streams()) {
      st->up = connect_loopback(srv.upstream_);
      st->connected = st->up >= 0;
    }
    streams[id] = std::move(st);
  }

  void client_data(SStream& st, std::string data) {
    if (mode == MuxServer::Mode::grpc) {
      // gun: 5-byte message header, then field 1 (tag 0x0A) with a varint length.
      st.req += data;
      data.clear();
      for (;;) {
        // A message may be spread over several DATA frames; the incomplete part stays in `req`
        // until more arrives.
        if (st.req.size() < 5) break;
        size_t len = rd32(st.req, 1);
        if (st.req.size() < 5 + len) break;
        std::string msg = st.req.substr(5, len);
        st.req.erase(0, 5 + len);
        if (msg.empty() || msg[0] != '\x0A') continue;
        size_t i = 1, n = 0;
        // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
        for (int shift = 0; i < msg.size(); shift += 7) {
          auto c = static_cast<uint8_t>(msg[i++]);
          n |= static_cast<size_t>(c & 0x7F) << shift;
          if ((c & 0x80) == 0) break;
        }
        data += msg.substr(i, n);
      }
      // Waits for the first payload, so the stream is already open when it is reset; that payload
      // does not reach the upstream.
      if (srv.fault_ == MuxServer::Fault::reset && !data.empty()) {
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, static_cast<int32_t>(st.id), NGHTTP2_INTERNAL_ERROR);
        return;
      }
      if (srv.fault_ == MuxServer::Fault::truncate && !data.empty()) {
        // The header announces 16 bytes and the field inside it 14, but only two bytes of the
        // message follow. run() sends this and then leaves its loop, so the client sees the
        // connection end inside a message.
        st.to_client = std::string("\0\0\0\0\x10\x0A\x0E", 7);
        st.up_eof = false;
        flush_client(st);
        dead_after_flush = true;
        return;
      }
    } else if (mode == MuxServer::Mode::http2) {
      // The request body is the stream's bytes as they are.
    } else if (!st.connected) {
      st.req += data;
      if (st.req.size() < 2) return;
      uint16_t port = 0;
      // Two bytes ahead of the address are skipped. Of the address only the port is used: the
      // connection goes to loopback whatever host was named.
      int n = socks_len(st.req, 2, &port);
      if (n == 0) return;
      if (srv.fault_ == MuxServer::Fault::close_mid_stream) {
        dead = true;
        return;
      }
      // Payload may come along with the request and is kept for the upstream. A malformed address
      // (-1) is answered below like a refused connection.
      data = st.req.substr(2 + static_cast<size_t>(std::max(n, 0)));
      st.req.clear();
      st.up = n < 0 ? -1 : connect_loopback(port);
      st.connected = true;
      if (st.up < 0) {
        std::string msg = "connection refused";
        // Status 1, then a length byte and the text: 0x01 0x12 and 18 characters. `up_eof` is set
        // first, so the stream's end follows the message.
        std::string refuse(1, '\x01');
        refuse += static_cast<char>(msg.size());
        refuse += msg;
        st.up_eof = true;
        to_client(st, refuse);
        return;
      }
      // The status byte must be queued before any upstream byte, as the client reads it first.
      to_client(st, std::string(1, '\0'));
    }
    if (st.up < 0) return;
    st.to_up += data;
    flush_up(st);
  }

  void flush_up(SStream& st) {
    while (!st.to_up.empty()) {
      ssize_t w = ::send(st.up, st.to_up.data(), st.to_up.size(), MSG_NOSIGNAL);
      // What the socket does not take stays in `to_up`, and run() then polls for POLLOUT.
      if (w <= 0) break;
      st.to_up.erase(0, static_cast<size_t>(w));
    }
    // The client's end is passed on only after its last byte. Only the sending half closes, so the
    // upstream's answer can still come back.
    if (st.to_up.empty() && st.client_fin && !st.up_shut && st.up >= 0) {
      st.up_shut = true;
      ::shutdown(st.up, SHUT_WR);
    }
  }

  void client_fin(SStream& st) {
    st.client_fin = true;
    flush_up(st);
  }

  // Destroys the stream, so references to it are dead afterwards; feed() therefore tests the reset
  // flag last.
  void drop(uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    if (it->second->up >= 0) ::close(it->second->up);
    streams.erase(it);
  }

  bool dead_after_flush = false;

  // --- client bytes ---
  void feed(const std::string& bytes) {
    if (stage < 2) {
      raw += bytes;
      if (stage == 0) {
        // 56 hex digits, CRLF, command, address, CRLF.
        if (raw.size() < 59) return;
        // The address starts at 59: 56 digits, CRLF and the command byte. The CRLF behind it must
        // have arrived too before the request is taken.
        uint16_t port = 0;
        int n = socks_len(raw, 59, &port);
        if (n == 0) return;
        if (n < 0 || raw.size() < 59 + static_cast<size_t>(n) + 2) {
          if (n < 0) dead = true;
          return;
        }
        // In a domain address the name starts at 61, after the type and length bytes. The shortest
        // complete request has 68 bytes, so compare() cannot start past the end.
        if (raw.compare(61, 20, "sp.mux.sing-box.arpa") != 0 || port != 444) {
          dead = true;
          return;
        }
        raw.erase(0, 59 + static_cast<size_t>(n) + 2);
        stage = 1;
      }
      if (raw.size() < 2) return;
      uint8_t version = static_cast<uint8_t>(raw[0]);
      size_t used = 2;
      if (version == 1) {
        if (raw.size() < 3) return;
        padding = raw[2] != 0;
        used = 3;
        if (padding) {
          if (raw.size() < 5) return;
          // Two bytes of length and that many filler bytes follow the flag: with a length of 10
          // the frames start at byte 15.
          used = 5 + rd16(raw, 3);
          if (raw.size() < used) return;
          ++srv.padded_;
        }
      }
      uint8_t proto = static_cast<uint8_t>(raw[1]);
      uint8_t want = mode == MuxServer::Mode::h2mux ? 0 : mode == MuxServer::Mode::smux ? 1 : 2;
      if (version > 1 || proto != want) {
        dead = true;
        return;
      }
      // Frames may arrive in the same read as the preamble. Feeding them again at stage 2 takes
      // them through the padding codec and the right parser.
      std::string rest = raw.substr(used);
      raw.clear();
      stage = 2;
      if (mode == MuxServer::Mode::h2mux) start_h2();
      if (rest.empty()) return;
      feed(rest);
      return;
    }
    in += padding ? rx_pad.decode(bytes) : bytes;
    if (h2 != nullptr) {
      // Runs the callbacks of start_h2() inside this call. They only queue output, which run()
      // sends later, since nghttp2 must not be made to send from a callback.
      ssize_t r = nghttp2_session_mem_recv(h2, reinterpret_cast<const uint8_t*>(in.data()), in.size());
      in.clear();
      if (r < 0) dead = true;
      return;
    }
    if (mode == MuxServer::Mode::smux) {
      while (in.size() >= 8) {
        size_t len = static_cast<uint8_t>(in[2]) | static_cast<uint8_t>(in[3]) << 8;
        uint32_t sid = static_cast<uint32_t>(static_cast<uint8_t>(in[4]) | static_cast<uint8_t>(in[5]) << 8 |
                                             static_cast<uint8_t>(in[6]) << 16 | static_cast<uint8_t>(in[7]) << 24);
        uint8_t cmd = static_cast<uint8_t>(in[1]);
        size_t payload = cmd == 2 ? len : 0;
        if (in.size() < 8 + payload) return;
        std::string data = in.substr(8, payload);
        in.erase(0, 8 + payload);
        if (cmd == 0) open_stream(sid);
        auto it = streams.find(sid);
        // The frame is already cut from `in`, so one for an unknown stream is skipped and the next
        // header still lines up.
        if (it == streams.end()) continue;
        if (cmd == 2) client_data(*it->second, data);
        if (cmd == 1) client_fin(*it->second);
      }
    } else {
      while (in.size() >= 12) {
        uint8_t type = static_cast<uint8_t>(in[1]);
        uint16_t flags = static_cast<uint16_t>(rd16(in, 2));
        uint32_t sid = rd32(in, 4), len = rd32(in, 8);
        // Only data frames have bytes behind the header. Taking a window update's credit for a
        // length would wait for bytes that never come.
        size_t payload = type == 0 ? len : 0;
        if (in.size() < 12 + payload) return;
        std::string data = in.substr(12, payload);
        in.erase(0, 12 + payload);
        if (type == 2) {
          // A ping is answered with the same value and the ACK flag.
          if ((flags & 1) != 0) yamux(2, 2, 0, len);
          continue;
        }
        // The SYN flag can ride on a data frame or a window update, so the stream is opened first
        // and the frame's own content handled after. The empty update with ACK accepts it.
        if ((flags & 1) != 0) {
          open_stream(sid);
          yamux(1, 2, sid, 0);
        }
        auto it = streams.find(sid);
        if (it == streams.end()) continue;
        SStream& st = *it->second;
        if (type == 1) {
          st.window += len;
          flush_client(st);
        }
        if (type == 0 && !data.empty()) {
          client_data(st, data);
          // Credit goes back as soon as the bytes are queued, whether or not the upstream has
          // taken them, so the client's window does not run dry.
          yamux(1, 0, sid, static_cast<uint32_t>(data.size()));
        }
        if ((flags & 4) != 0) client_fin(st);
        if ((flags & 8) != 0) drop(sid);
      }
    }
  }

  // --- HTTP/2 (gRPC and h2mux) ---
  void start_h2() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
          auto* c = static_cast<MuxConn*>(u);
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            c->open_stream(static_cast<uint32_t>(f->hd.stream_id));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t nl, const uint8_t* value,
               size_t vl, uint8_t, void* u) -> int {
          auto* c = static_cast<MuxConn*>(u);
          if (std::string_view(reinterpret_cast<const char*>(name), nl) == ":path") {
            // Written on a worker thread while last_path() may read it from another.
            std::lock_guard lock(c->srv.mu_);
            c->srv.last_path_.assign(reinterpret_cast<const char*>(value), vl);
          }
          return 0;
        });
    // Comes once a frame is complete: the answer starts when all request headers are in, and the
    // client's end is noted after the data chunks of the same frame.
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) -> int {
          auto* c = static_cast<MuxConn*>(u);
          auto it = c->streams.find(static_cast<uint32_t>(f->hd.stream_id));
          if (it == c->streams.end()) return 0;
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c->respond(s, *it->second);
          if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c->client_fin(*it->second);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) -> int {
          auto* c = static_cast<MuxConn*>(u);
          auto it = c->streams.find(static_cast<uint32_t>(id));
          if (it != c->streams.end()) c->client_data(*it->second, std::string(reinterpret_cast<const char*>(data), len));
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t id, uint32_t, void* u) -> int {
          static_cast<MuxConn*>(u)->drop(static_cast<uint32_t>(id));
          return 0;
        });
    nghttp2_session_server_new(&h2, cb, this);
    // The session keeps its own copy of the callbacks, so this set can go.
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, srv.max_streams_}};
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, iv, 1);
  }

  void respond(nghttp2_session* s, SStream& st) {
    // Without the no-copy flags nghttp2 copies names and values, so these arrays need not outlive
    // the submit call.
    auto nv = [](const char* k, const char* v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k)), reinterpret_cast<uint8_t*>(const_cast<char*>(v)),
                        strlen(k), strlen(v), NGHTTP2_NV_FLAG_NONE};
    };
    auto id = static_cast<int32_t>(st.id);
    // The gRPC status comes in the response headers, and with no data provider they also end the
    // stream.
    if (mode == MuxServer::Mode::grpc && srv.fault_ == MuxServer::Fault::status) {
      nghttp2_nv h[] = {nv(":status", "200"), nv("content-type", "application/grpc"), nv("grpc-status", "14"),
                        nv("grpc-message", "upstream unavailable")};
      nghttp2_submit_response(s, id, h, 4, nullptr);
      return;
    }
    nghttp2_data_provider dp{};
    // nghttp2 keeps this pointer until the stream closes. The map holds streams by unique_ptr, so
    // the address stays put while others come and go.
    dp.source.ptr = &st;
    dp.read_callback = [](nghttp2_session* s, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* u) -> ssize_t {
      auto* c = static_cast<MuxConn*>(u);
      auto* st = static_cast<SStream*>(src->ptr);
      if (st->to_client.empty()) {
        if (st->up_eof) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          // gRPC ends with trailers, so the last DATA frame must not end the stream; the trailers
          // do.
          if (c->mode == MuxServer::Mode::grpc) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            nghttp2_nv t[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>("grpc-status")),
                               reinterpret_cast<uint8_t*>(const_cast<char*>("0")), 11, 1, NGHTTP2_NV_FLAG_NONE}};
            nghttp2_submit_trailer(s, static_cast<int32_t>(st->id), t, 1);
          }
          return 0;
        }
        // Returning 0 here would not mark the stream as waiting; deferring parks it until
        // flush_client() resumes it.
        st->h2_deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      size_t n = std::min(len, st->to_client.size());
      std::memcpy(buf, st->to_client.data(), n);
      st->to_client.erase(0, n);
      return static_cast<ssize_t>(n);
    };
    if (mode == MuxServer::Mode::grpc) {
      nghttp2_nv h[] = {nv(":status", "200"), nv("content-type", "application/grpc")};
      nghttp2_submit_response(s, id, h, 2, &dp);
    } else {
      nghttp2_nv h[] = {nv(":status", "200")};
      nghttp2_submit_response(s, id, h, 1, &dp);
    }
  }

  void up_data(SStream& st, const std::string& data) {
    if (mode == MuxServer::Mode::grpc) {
      std::string msg = "\x0A";
      size_t n = data.size();
      // For 300 bytes the length is 0xAC 0x02, so the message has 1 + 2 + 300 = 303 bytes and its
      // header is 00 00 00 01 2F.
      while (n >= 0x80) {
        msg += static_cast<char>(n | 0x80);
        n >>= 7;
      }
      msg += static_cast<char>(n);
      msg += data;
      std::string framed(1, '\0');
      wr32(framed, static_cast<uint32_t>(msg.size()));
      to_client(st, framed + msg);
    } else {
      to_client(st, data);
    }
  }

  void flush_h2() {
    if (h2 == nullptr) return;
    std::string out;
    for (;;) {
      const uint8_t* d = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2, &d);
      if (n <= 0) break;
      // nghttp2's buffer holds only until the next call, so it is copied. One joined write also
      // uses up fewer padded frames than one write per piece.
      out.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    }
    if (!out.empty()) send_raw(out);
  }

  void run() {
    std::vector<char> buf(65536);
    while (!dead && !srv.stop_) {
      flush_h2();
      if (dead_after_flush) break;
      std::vector<pollfd> pfs{{fd, POLLIN, 0}};
      std::vector<uint32_t> order;
      for (auto& [id, st] : streams) {
        if (st->up < 0) continue;
        short ev = 0;
        // Stops reading an upstream whose bytes the client does not take, so the buffer stays
        // bounded. For yamux a closed window alone is enough to stop.
        bool room = mode == MuxServer::Mode::yamux ? st->window > 0 && st->to_client.size() < kUpRead
                                                   : st->to_client.size() < 256 * 1024;
        if (!st->up_eof && room) ev |= POLLIN;
        if (!st->to_up.empty()) ev |= POLLOUT;
        pfs.push_back({st->up, ev, 0});
        // `order[i]` belongs to `pfs[i + 1]`, since entry 0 is the client; both must grow
        // together.
        order.push_back(id);
      }
      // The 200 ms limit lets an idle connection notice `stop_`.
      if (::poll(pfs.data(), pfs.size(), 200) < 0 && errno != EINTR) break;
      if ((pfs[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        feed(std::string(buf.data(), static_cast<size_t>(n)));
      }
      for (size_t i = 0; i < order.size(); ++i) {
        // Looked up again by id, because feed() above may have dropped the stream since the poll
        // set was built.
        auto it = streams.find(order[i]);
        if (it == streams.end()) continue;  // dropped while serving an earlier one
        SStream* st = it->second.get();
        if ((pfs[i + 1].revents & POLLOUT) != 0) flush_up(*st);
        if ((pfs[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !st->up_eof) {
          ssize_t n = ::recv(st->up, buf.data(), kUpRead, 0);
          if (n > 0) {
            up_data(*st, std::string(buf.data(), static_cast<size_t>(n)));
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // A read error other than "nothing yet" counts as the end too. Bytes already held for
            // the client still go out before its FIN.
            st->up_eof = true;
            if (srv.fault_ == MuxServer::Fault::close_mid_stream) dead = true;
            flush_client(*st);
            if (h2 != nullptr) nghttp2_session_resume_data(h2, static_cast<int32_t>(st->id));
          }
        }
      }
    }
    // Sends what nghttp2 still has queued before serve() closes the socket.
    flush_h2();
  }
};

MuxServer::MuxServer(Mode mode, uint16_t upstream_port, Fault fault, bool trojan, uint32_t max_streams)
    : mode_(mode), upstream_(upstream_port), fault_(fault), trojan_(trojan), max_streams_(max_streams) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        break;
      }
      ++connections_;
      // `workers_` is touched by this thread alone until the destructor has joined it, so it needs
      // no lock.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

MuxServer::~MuxServer() {
  // Order matters: the flag first, then the shutdown that wakes accept(), and the close only after
  // the join, so the descriptor number cannot be reused under the acceptor. The workers come last,
  // when no new one can be added.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : workers_) t.join();
}

std::string MuxServer::last_path() const {
  std::lock_guard lock(mu_);
  return last_path_;
}

void MuxServer::serve(int fd) {
  {
    // The inner scope destroys the connection, with its upstream sockets and session, before the
    // client socket closes.
    MuxConn c(*this, fd);
    c.run();
  }
  ::close(fd);
}

}  // namespace zv::test
