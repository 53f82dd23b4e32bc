/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. Both public functions
 * advance through step(), so they agree on what is well-formed: valid() stops at the first bad
 * sequence, while lossy() replaces it and carries on.
 */
#include "utf8.hpp"

#include <cstdint>

namespace utf8 {
namespace {

// Length of the well-formed sequence starting at bytes[i], or 0 together with the length of the
// maximal subpart (at least 1) to replace.
struct Step {
  size_t valid = 0;
  size_t skip = 0;
};

Step step(std::string_view s, size_t i) noexcept {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return {1, 1};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Only the second byte has a narrower range: E0 80 is refused as overlong, ED A0 as a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k};
    const uint8_t t = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    // The offending byte is not skipped: E2 82 41 gives skip 2, so 41 is decoded next as "A".
    if (t < l || t > h) return {0, k};
  }
  return {need + 1, need + 1};
}

}  // namespace

bool valid(std::string_view bytes) noexcept {
  for (size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (st.valid == 0) return false;
    i += st.valid;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.valid));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += st.skip;
  }
  return out;
}

}  // namespace utf8
