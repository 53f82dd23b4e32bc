// A straightforward portable BLAKE3: one chunk state and a stack of subtree chaining values. Inputs here
// are short (keys, salts), so no SIMD.
#include "engine/base/blake3.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace zv::engine::blake3 {

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined.
inline uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline void g(Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Returns all 16 words: the first eight serve as the chaining value, and only root output uses the
// other half.
Words16 compress(const Words8& cv, const Words16& block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
               block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    Words16 p;
    // Each round sees the message words in a new order: word 0 of the next round is word 2 of this
    // one.
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first8(const Words16& w) {
  Words8 r;
  std::copy_n(w.begin(), 8, r.begin());
  return r;
}

// Reads little-endian words whatever the host's byte order. n may be at most 64; a shorter block
// is zero-padded, and compress gets the true length separately, so padding and real zeros hash
// differently. With n of 0, p may be null.
Words16 load_block(const uint8_t* p, size_t n) {
  uint8_t buf[kBlockLen] = {};
  if (n > 0) std::memcpy(buf, p, n);
  Words16 w;
  for (int i = 0; i < 16; ++i) {
    w[i] = static_cast<uint32_t>(buf[4 * i]) | static_cast<uint32_t>(buf[4 * i + 1]) << 8 |
           static_cast<uint32_t>(buf[4 * i + 2]) << 16 | static_cast<uint32_t>(buf[4 * i + 3]) << 24;
  }
  return w;
}

// What the last compression of a node needs; the root's is run once per 64 output bytes.
struct Output {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
  [[nodiscard]] Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
  void root_bytes(uint8_t* out, size_t len) const {
    // The output block number replaces the node's own counter: 100 bytes take two compressions, 64
    // bytes from n = 0 and 36 from n = 1. A shorter output is therefore a prefix of a longer one.
    for (uint64_t n = 0; len > 0; ++n) {
      Words16 w = compress(cv, block, n, block_len, flags | kRoot);
      for (size_t i = 0; i < 64 && len > 0; ++i, --len) *out++ = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
    }
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key, uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key, block, 0, kBlockLen, flags | kParent};
}

// Hashes a whole input keyed by `key` (the IV for plain hashing) under `flags`.
void hash_with(const Words8& key, uint32_t flags, const uint8_t* in, size_t n, uint8_t* out, size_t out_len) {
  std::vector<Words8> stack;
  uint64_t chunk = 0;
  // Every chunk but the last goes into the tree; the last one (possibly empty) becomes the root or the
  // right edge.
  auto chunk_output = [&](const uint8_t* p, size_t len) {
    Words8 cv = key;
    // Empty input still makes one block. For 130 bytes this gives 3 blocks, the last holding 2
    // bytes; 1024 bytes give 16, the last one full.
    size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
    for (size_t b = 0; b + 1 < blocks; ++b) {
      uint32_t f = flags | (b == 0 ? kChunkStart : 0);
      cv = first8(compress(cv, load_block(p + b * kBlockLen, kBlockLen), chunk, kBlockLen, f));
    }
    size_t last = len - (blocks - 1) * kBlockLen;
    uint32_t f = flags | kChunkEnd | (blocks == 1 ? kChunkStart : 0);
    // Left uncompressed, because only the caller knows whether this node is the root, which needs
    // another flag.
    return Output{cv, load_block(p + (blocks - 1) * kBlockLen, last), chunk, static_cast<uint32_t>(last), f};
  };
  // Strictly greater, so that input of exactly 1024 bytes, or a multiple of it, leaves a full
  // chunk for the final step instead of an empty one.
  while (n > kChunkLen) {
    Words8 cv = chunk_output(in, kChunkLen).chaining_value();
    uint64_t total = ++chunk;
    // Each trailing zero bit of the chunk count marks two subtrees of equal size ready to merge.
    // After chunk 4 (binary 100) there are two merges: chunk 3 with 4, then the pair 1-2 with 3-4,
    // leaving one entry on the stack.
    while ((total & 1) == 0) {
      cv = parent_output(stack.back(), cv, key, flags).chaining_value();
      stack.pop_back();
      total >>= 1;
    }
    stack.push_back(cv);
    in += kChunkLen;
    n -= kChunkLen;
  }
  Output o = chunk_output(in, n);
  // Folds the right edge from the smallest waiting subtree to the largest, each taken as the left
  // child. The last node stays uncompressed until root_bytes adds the root flag; with an empty
  // stack, that is the single chunk itself.
  while (!stack.empty()) {
    o = parent_output(stack.back(), o.chaining_value(), key, flags);
    stack.pop_back();
  }
  o.root_bytes(out, out_len);
}

}  // namespace

void hash(const uint8_t* in, size_t n, uint8_t* out, size_t out_len) {
  Words8 iv;
  std::copy(std::begin(kIv), std::end(kIv), iv.begin());
  hash_with(iv, 0, in, n, out, out_len);
}

void derive_key(std::string_view context, const uint8_t* material, size_t n, uint8_t* out, size_t out_len) {
  Words8 iv;
  std::copy(std::begin(kIv), std::end(kIv), iv.begin());
  uint8_t ck[32];
  hash_with(iv, kDeriveKeyContext, reinterpret_cast<const uint8_t*>(context.data()), context.size(), ck, 32);
  // Turns the 32-byte context hash into eight key words; first8 drops the zero padding.
  Words16 w = load_block(ck, 32);
  hash_with(first8(w), kDeriveKeyMaterial, material, n, out, out_len);
}

}  // namespace zv::engine::blake3
