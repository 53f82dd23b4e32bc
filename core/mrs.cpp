/*
 * Decodes a zstd-compressed binary rule set into text entries, either domains or CIDR prefixes,
 * and prints them as JSON. decode_mrs expands the input into one string, checks the header and
 * passes a Reader over that string to the domain or the network decoder. The Reader's position is
 * the shared state, so fields must be taken in their stored order. Failures travel back as error
 * results, and limits on size and count apply at each stage because a small input can describe a
 * very large output.
 */
#include "mrs.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"

namespace vesmark {

namespace {

using zv::fail;
using zv::Result;

constexpr size_t kMaxExpansion = 16 * 1024 * 1024;
constexpr int64_t kMaxRules = 100'000;
constexpr int64_t kMaxLabels = 2 * 1024 * 1024;
constexpr size_t kMaxDomain = 4096;
constexpr size_t kMaxDomainPayload = 16 * 1024 * 1024;

Result<std::string> decompress(std::string_view in) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail("zstd: cannot create decoder");
  // A 16 MiB window bounds the decoder's memory.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 24);
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    size_t rc = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(rc)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
    // Checked before appending, so the output never grows past the limit whatever size the
    // compressed data claims.
    if (out.size() + output.pos > kMaxExpansion) return fail("MRS expansion too large");
    out.append(chunk.data(), output.pos);
    if (input.pos == input.size && output.pos < chunk.size()) {
      // All input taken and nothing more to flush: the frame must be complete.
      if (rc != 0) return fail("unexpected EOF");
      break;
    }
  }
  return out;
}

// Reads the decompressed data; short reads fail like a stream does: "EOF" when nothing was left,
// "unexpected EOF" when part of the field was.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  [[nodiscard]] size_t remaining() const { return d_.size() - pos_; }
  // The returned view points into the decompressed data, which must outlive it. A short read moves
  // to the end, so a later non-empty read reports "EOF".
  Result<std::string_view> take(size_t n) {
    if (remaining() == 0 && n > 0) return fail("EOF");
    if (remaining() < n) {
      pos_ = d_.size();
      return fail("unexpected EOF");
    }
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  Result<uint64_t> u64() {
    auto s = take(8);
    if (!s) return std::move(s).take_error();
    uint64_t v = 0;
    // Big-endian: final bytes 01 02 after six zeros give 258. The unsigned type keeps bytes from
    // 0x80 up from being sign-extended.
    for (unsigned char c : *s) v = (v << 8) | c;
    return v;
  }
  // A signed length between 0 and `max`.
  Result<int64_t> length(int64_t max) {
    auto v = u64();
    if (!v) return std::move(v).take_error();
    auto s = static_cast<int64_t>(*v);
    // A value with its top bit set turns negative here and is refused, so callers can cast the
    // result to size_t.
    if (s < 0 || s > max) return fail("invalid MRS length");
    return s;
  }
  Result<std::vector<uint64_t>> bitmap() {
    // The bound keeps the reserve below within the size of the data. It is taken before the count
    // itself is read: with 16 bytes left a count of 2 passes, then the second word fails in u64.
    auto n = length(static_cast<int64_t>(remaining() / 8));
    if (!n) return std::move(n).take_error();
    std::vector<uint64_t> words;
    words.reserve(static_cast<size_t>(*n));
    for (int64_t i = 0; i < *n; ++i) {
      auto w = u64();
      if (!w) return std::move(w).take_error();
      words.push_back(*w);
    }
    return words;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Bit 0 is the lowest bit of the first word, so bit 70 is bit 6 of word 1. The caller must keep i
// within the bitmap.
bool bit(const std::vector<uint64_t>& words, size_t i) { return ((words[i / 64] >> (i % 64)) & 1U) != 0; }

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF); the code points' byte ranges.
bool split_utf8(std::string_view s, std::vector<std::string_view>& out) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1FU;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0FU;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07U;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3FU);
    }
    // `min` catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that needs two bytes.
    if (n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return true;
}

// The names are stored as a trie of single bytes. Node 0 is the root and has no label; node p has
// label p - 1. The first bitmap marks the nodes that end a name, the second gives the shape of the
// tree.
Result<std::vector<std::string>> domains(Reader& r) {
  auto leaves = r.bitmap();
  if (!leaves) return std::move(leaves).take_error();
  auto labels_bits = r.bitmap();
  if (!labels_bits) return std::move(labels_bits).take_error();
  auto n = r.length(static_cast<int64_t>(r.remaining()));
  if (!n) return std::move(n).take_error();
  if (*n < 1 || *n > kMaxLabels) return fail("invalid MRS domain labels");
  auto labels = r.take(static_cast<size_t>(*n));
  if (!labels) return std::move(labels).take_error();
  const auto N = static_cast<size_t>(*n);

  // Parent links from the level-order bitmap; every parent number is below its child's.
  std::vector<uint32_t> parent(N + 1, 0);
  // k is the node being read, i the next child number and j the bit position. A 0 bit gives node k
  // another child, a 1 bit ends its list. With two labels, bits 0 1 0 1 1 set parent[1] = 0 and
  // parent[2] = 1, then close node 2.
  size_t k = 0, i = 1, j = 0;
  const size_t bits = labels_bits->size() * 64;
  while (k <= N) {
    // Node k must already have been handed out as a child. This keeps each parent below its child,
    // so the walk to the root further down must end.
    if (k >= i) return fail("unreachable MRS trie node");
    if (j >= bits) return fail("truncated MRS trie");
    if (bit(*labels_bits, j++)) {
      ++k;
    } else {
      if (i > N) return fail("invalid MRS trie edges");
      parent[i++] = static_cast<uint32_t>(k);
    }
  }
  // Each label needs its node and each node its leaf bit. The root may not be a leaf, as it would
  // give an empty name.
  if (i != N + 1 || leaves->size() * 64 < N + 1 || bit(*leaves, 0)) return fail("invalid MRS trie");

  std::vector<std::string> out;
  size_t total = 0;
  std::string path;
  std::vector<std::string_view> chars;
  for (size_t node = 1; node <= N; ++node) {
    if (!bit(*leaves, node)) continue;
    path.clear();
    for (size_t p = node; p != 0; p = parent[p]) {
      if (path.size() == kMaxDomain) return fail("MRS domain too long");
      path.push_back((*labels)[p - 1]);
    }
    // Names are stored backwards, "moc.a" for "a.com". The walk from the leaf yields bytes in
    // reverse, which would break multi-byte characters, so the stored order is restored first and
    // whole code points are reversed afterwards.
    std::reverse(path.begin(), path.end());
    chars.clear();
    if (!split_utf8(path, chars)) return fail("invalid MRS domain UTF-8");
    std::string entry;
    entry.reserve(path.size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) entry.append(*it);
    // "+.a.com" becomes ".a.com".
    if (!entry.empty() && entry[0] == '+') entry.erase(0, 1);
    // The explicit length of 4 keeps the NUL in the set; a plain literal would end before it.
    if (entry.find_first_of(std::string_view("\r\n,\0", 4)) != std::string::npos) return fail("invalid MRS domain");
    total += entry.size() + 4;
    if (total > kMaxDomainPayload) return fail("MRS domain payload too large");
    if (out.size() == static_cast<size_t>(kMaxRules)) return fail("too many MRS rules");
    out.push_back(std::move(entry));
  }
  return out;
}

using u128 = unsigned __int128;

// The first byte becomes the most significant, so numeric order matches address order and ranges
// can be compared and subtracted.
u128 to_u128(const boost::asio::ip::address_v6::bytes_type& b) {
  u128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::string prefix_text(u128 start, int len, bool v4) {
  if (v4) {
    boost::asio::ip::address_v4 a(static_cast<uint32_t>(start));
    return fmt::format("{}/{}", a.to_string(), len);
  }
  boost::asio::ip::address_v6::bytes_type b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<unsigned char>(start & 0xFF);
    start >>= 8;
  }
  return fmt::format("{}/{}", boost::asio::ip::address_v6(b).to_string(), len);
}

// Each 32-byte record holds the first and last address of an inclusive range, 16 bytes each, with
// IPv4 in its IPv6-mapped form.
Result<std::vector<std::string>> networks(Reader& r) {
  auto count = r.length(static_cast<int64_t>(r.remaining() / 32));
  if (!count) return std::move(count).take_error();
  std::vector<std::string> out;
  for (int64_t n = 0; n < *count; ++n) {
    auto raw = r.take(32);
    if (!raw) return std::move(raw).take_error();
    boost::asio::ip::address_v6::bytes_type fb{}, lb{};
    std::memcpy(fb.data(), raw->data(), 16);
    std::memcpy(lb.data(), raw->data() + 16, 16);
    boost::asio::ip::address_v6 first(fb), last(lb);
    bool v4 = first.is_v4_mapped();
    if (v4 != last.is_v4_mapped()) return fail("invalid MRS IP range");
    u128 lo = to_u128(fb), hi = to_u128(lb);
    int bits = 128;
    if (v4) {
      lo &= 0xFFFFFFFFU;
      hi &= 0xFFFFFFFFU;
      bits = 32;
    }
    if (lo > hi) return fail("invalid MRS IP range");
    // Fewest prefixes: from the low end, the largest aligned block that stays within the range.
    for (;;) {
      int len = bits;
      while (len > 0) {
        int host = bits - len + 1;
        // Shifting a 128-bit value by 128 is undefined, so the whole address space is a case of
        // its own.
        u128 size = host >= 128 ? ~u128(0) : (u128(1) << host) - 1;  // block size minus one
        if ((lo & size) != 0 || hi - lo < size) break;
        --len;
      }
      if (out.size() == static_cast<size_t>(kMaxRules)) return fail("too many MRS networks");
      out.push_back(prefix_text(lo, len, v4));
      int host = bits - len;
      u128 last_in = host >= 128 ? ~u128(0) : lo + ((u128(1) << host) - 1);
      // Leaving before the addition keeps a range that ends at the highest IPv6 address from
      // wrapping to zero.
      if (last_in >= hi) break;
      lo = last_in + 1;
    }
  }
  return out;
}

}  // namespace

Result<MrsPayload> decode_mrs(std::string_view bytes) {
  if (bytes.size() > kMrsMaxInput) return fail("MRS input too large");
  auto data = decompress(bytes);
  if (!data) return std::move(data).take_error();
  Reader r(*data);
  auto head = r.take(5);
  if (!head) return std::move(head).take_error();
  if (head->substr(0, 4) != std::string_view("MRS\x01", 4) || static_cast<unsigned char>((*head)[4]) > 1) {
    return fail("invalid MRS header");
  }
  bool domain = (*head)[4] == 0;
  // The declared rule count is range-checked and must not be zero, but it does not size the
  // payload.
  auto rules = r.length(kMaxRules);
  if (!rules) return std::move(rules).take_error();
  auto extra = r.length(static_cast<int64_t>(r.remaining()));
  if (!extra) return std::move(extra).take_error();
  // The bound above was taken before the 8-byte length was read. With 10 bytes left, a length of 5
  // passes it although 2 bytes remain.
  if (static_cast<size_t>(*extra) > r.remaining()) return fail("EOF");
  (void)r.take(static_cast<size_t>(*extra));
  auto version = r.take(1);
  if (!version || (*version)[0] != 1) return fail("invalid MRS data version");
  auto payload = domain ? domains(r) : networks(r);
  if (!payload) return std::move(payload).take_error();
  // Bytes left after the payload make the whole input invalid.
  if (*rules == 0 || payload->empty() || r.remaining() != 0) return fail("invalid MRS body");
  return MrsPayload{domain ? "domain" : "ipcidr", std::move(*payload)};
}

zv::Status decode_mrs_file(const std::string& path, std::FILE* out) {
  // Only a regular file is read: a FIFO nobody writes to would hold the open forever.
  constexpr std::string_view kTooLarge = "MRS input too large";
  auto bytes = zv::read_file_limited(path, kMrsMaxInput, kTooLarge);
  // The size error is passed on as it is, without the path, so it reads the same as the one from
  // decode_mrs.
  if (!bytes) return fail(bytes.error() == kTooLarge ? bytes.error() : fmt::format("open {}: {}", path, bytes.error()));
  auto p = decode_mrs(*bytes);
  if (!p) return std::move(p).take_error();
  // The ordered type keeps "behavior" ahead of "payload". dump throws on invalid UTF-8, which
  // split_utf8 has already ruled out for domains.
  nlohmann::ordered_json doc{{"behavior", p->behavior}, {"payload", p->payload}};
  std::string text = doc.dump() + "\n";
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return fail("write output failed");
  return {};
}

}  // namespace vesmark
