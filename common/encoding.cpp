/*
 * Turns raw bytes into hex or base64 text and back. The encoders accept any input; the decoders
 * return nullopt on a character outside the alphabet or an impossible length, so a caller gets the
 * whole result or nothing. Both base64 directions use the same alphabet strings, the decoder
 * through a reverse table built from them.
 */
#include "encoding.hpp"

#include <array>
#include <cstdint>

namespace zv {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives 0 to 15, or -1 for a character that is not a hex digit; 'f' and 'F' both give 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverts an alphabet: each character's entry is its position ('+' gives 62 in kStd), and -1 marks
// the rest. The unsigned cast keeps bytes above 127 from becoming negative indexes.
std::array<int8_t, 256> reverse_table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const char* a = alphabet == Base64Alphabet::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out.push_back(a[n >> 18 & 63]);
    out.push_back(a[n >> 12 & 63]);
    out.push_back(a[n >> 6 & 63]);
    out.push_back(a[n & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters, two give three, with the missing low bits zero: "M"
  // becomes "TQ==".
  if (rest) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(a[n >> 18 & 63]);
    out.push_back(a[n >> 12 & 63]);
    if (rest == 2) out.push_back(a[n >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  static const auto std_table = reverse_table(kStd);
  static const auto url_table = reverse_table(kUrl);
  const auto& t = alphabet == Base64Alphabet::Standard ? std_table : url_table;
  // Padding is optional, but when present it must complete the last quantum.
  size_t end = text.size();
  size_t pads = 0;
  while (end > 0 && text[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  if (pads && text.size() % 4) return std::nullopt;
  // A lone last character carries 6 bits, too few for a byte.
  if (end % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here, so older bits may fall off the top of the accumulator.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  return out;
}

}  // namespace zv
