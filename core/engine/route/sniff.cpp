#include "engine/route/sniff.hpp"

#include "engine/base/dns_message.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace zv::engine {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool u8(uint32_t& v) { return take(1, v); }
  bool u16(uint32_t& v) { return take(2, v); }
  bool u24(uint32_t& v) { return take(3, v); }
  bool skip(size_t n) {
    if (d_.size() < n) return false;
    d_.remove_prefix(n);
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (d_.size() < n) return false;
    out = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }

 private:
  bool take(size_t n, uint32_t& v) {
    if (d_.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d_[i]);
    d_.remove_prefix(n);
    return true;
  }
  std::string_view d_;
};

std::string lower_host(std::string_view h) {
  std::string out(h);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

SniffResult sniff_tls(std::string_view data, std::string& server_name) {
  if (data.empty()) return SniffResult::need_more;
  if (static_cast<unsigned char>(data[0]) != 0x16) return SniffResult::not_this;
  if (data.size() < 5) return SniffResult::need_more;
  if (data[1] != 0x03) return SniffResult::not_this;
  size_t record = (static_cast<size_t>(static_cast<unsigned char>(data[3])) << 8) | static_cast<unsigned char>(data[4]);
  if (data.size() < 5 + record) return SniffResult::need_more;
  Reader r(data.substr(5, record));
  uint32_t type = 0, len = 0, n = 0;
  if (!r.u8(type) || type != 1 || !r.u24(len)) return SniffResult::not_this;
  if (!r.skip(2 + 32) || !r.u8(n) || !r.skip(n) || !r.u16(n) || !r.skip(n) || !r.u8(n) || !r.skip(n)) {
    return SniffResult::not_this;
  }
  uint32_t ext_len = 0;
  if (!r.u16(ext_len)) return SniffResult::not_this;
  std::string_view exts;
  if (!r.bytes(ext_len, exts)) return SniffResult::not_this;
  Reader e(exts);
  uint32_t et = 0, el = 0;
  while (e.u16(et) && e.u16(el)) {
    std::string_view body;
    if (!e.bytes(el, body)) return SniffResult::not_this;
    if (et != 0) continue;
    Reader s(body);
    uint32_t list = 0, kind = 0, nl = 0;
    std::string_view name;
    if (!s.u16(list) || !s.u8(kind) || kind != 0 || !s.u16(nl) || !s.bytes(nl, name) || name.empty()) {
      return SniffResult::not_this;
    }
    server_name = lower_host(name);
    return SniffResult::found;
  }
  return SniffResult::not_this;
}

SniffResult sniff_http(std::string_view data, std::string& host) {
  // A method token, then a space.
  size_t i = 0;
  while (i < data.size() && i < 16 && std::isupper(static_cast<unsigned char>(data[i]))) ++i;
  if (i == data.size()) return i < 16 ? SniffResult::need_more : SniffResult::not_this;
  if (i == 0 || data[i] != ' ') return SniffResult::not_this;
  size_t end = data.find("\r\n\r\n");
  std::string_view head = end == std::string_view::npos ? data : data.substr(0, end + 2);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    if (next == std::string_view::npos) break;
    std::string_view line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    auto colon = line.find(':');
    if (colon != 4) continue;
    std::string name = lower_host(line.substr(0, 4));
    if (name != "host") continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '[') {
      auto close = v.find(']');
      if (close != std::string_view::npos) v = v.substr(1, close - 1);
    } else if (auto c = v.rfind(':'); c != std::string_view::npos) {
      v = v.substr(0, c);
    }
    if (v.empty()) return SniffResult::not_this;
    host = lower_host(v);
    return SniffResult::found;
  }
  return end == std::string_view::npos ? SniffResult::need_more : SniffResult::not_this;
}

bool is_dns_query(std::string_view d) {
  // Header first: a query (QR 0, opcode 0) with one question and no answers.
  if (d.size() < 17) return false;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  if ((u8(2) & 0xF8) != 0 || u8(4) != 0 || u8(5) != 1 || u8(6) != 0 || u8(7) != 0) return false;
  auto m = dns::parse(d);
  return m && !m->response && m->questions.size() == 1;
}

SniffResult sniff_dns_stream(std::string_view data, std::string&) {
  if (data.size() < 2) return SniffResult::need_more;
  size_t len = static_cast<size_t>(static_cast<uint8_t>(data[0])) << 8 | static_cast<uint8_t>(data[1]);
  // A question with its EDNS record fits in far less; anything longer is not worth waiting for.
  if (len < 17 || len > 4096) return SniffResult::not_this;
  std::string_view body = data.substr(2);
  if (body.size() >= 8) {
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(body[i]); };
    if ((u8(2) & 0xF8) != 0 || u8(4) != 0 || u8(5) != 1 || u8(6) != 0 || u8(7) != 0) return SniffResult::not_this;
  }
  if (body.size() < len) return SniffResult::need_more;
  return is_dns_query(body.substr(0, len)) ? SniffResult::found : SniffResult::not_this;
}

}  // namespace zv::engine
