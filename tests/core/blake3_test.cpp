// BLAKE3 against the published test vectors: input bytes 0..250 repeating, lengths chosen to land on and
// around block, chunk and tree boundaries, extended output included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/blake3.hpp"

namespace {

namespace blake3 = zv::engine::blake3;

// Builds the published input pattern: bytes count 0 to 250 and start again, so v[250] is 250 and
// v[251] is 0.
std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  // 251 shares no factor with 64 or 1024, so neighbouring blocks and chunks hold different bytes.
  // An implementation that swaps or repeats a block then gives a wrong hash instead of passing by
  // luck.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Renders bytes as lowercase hex, two digits each, because the expected values are lowercase
// strings and are compared character by character.
std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The high half of the byte comes first: 0xaf gives d[10] and d[15], which is "af".
  for (uint8_t b : v) s += d[b >> 4], s += d[b & 15];
  return s;
}

// One published case. Both strings hold 128 hex digits, which is 64 output bytes; the test below
// sizes its buffer to match, so a shorter string here would fail the comparison.
struct Vector {
  size_t len;
  const char* hash;
  const char* derive_key;
};

// The first 64 output bytes of each published case.
const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bddd573c098c3f17361f1f206b8cad9d088aa4"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f535361caefca0b5d8c4746441c576171119331589"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad333",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9e4d955409dfe4ad3aa487871bcd454ed12abfe2c2b1eb775"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8eccdef4ae2a264bce9e612ba15e2bc9d654af148"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bf",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e2123bc835b408b067d88f96addb550d96b6852"},
    {2048,
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf547",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23e2c11a1ebffcea4d80447867b61badb1383d842d4e79645d48dd82ccba290769"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b046b60f6a263616f33ca464bd78d79fa18200d06c7fc9bff"},
    {3072,
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b40",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b3604131bbd6e3ba573b6dd682fa0a63e5b165d39fc43a625d00207607a2bfeb6"},
    {4097,
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c4",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8a897f66a400fed9198fd61dd2d58d382458e64e100128075fc54b860934e8de2"},
    {7169,
     "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9",
     "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d99b20652c016d88ba2a611bbd761668d5eda3e568e940faae24b0d9991c3bd25a"},
};

// Runs three checks per length: the 64-byte hash, the default-length hash and the derived key, all
// over the same input bytes.
TEST(Blake3, PublishedVectorsForHashAndDeriveKey) {
  for (const auto& v : kVectors) {
    // Adds the input length to failure messages, since the loop compares many cases on the same
    // lines.
    SCOPED_TRACE(v.len);
    auto in = input(v.len);
    std::vector<uint8_t> out(64);
    blake3::hash(in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(hex(out), v.hash);
    // The default 32-byte output is a prefix of the extended one.
    std::vector<uint8_t> short_out(32);
    blake3::hash(in.data(), in.size(), short_out.data(), short_out.size());
    // 32 bytes are 64 hex digits, so the expected value is cut to its first 64 characters.
    EXPECT_EQ(hex(short_out), std::string(v.hash, 64));
    // The context string takes part in the derivation, so the expected keys hold for exactly this
    // text. The call fills all 64 bytes of out again, which leaves nothing of the earlier hash to
    // compare.
    blake3::derive_key("BLAKE3 2019-12-27 16:29:52 test vectors context", in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(hex(out), v.derive_key);
  }
}

// 131 bytes are two whole 64-byte output blocks and 3 bytes of a third, so this covers both
// stepping to a further output block and stopping part of the way through one.
TEST(Blake3, ExtendedOutputAcrossSeveralOutputBlocks) {
  // The full 131-byte published output for the empty input.
  std::vector<uint8_t> out(131);
  // Empty input is passed as a null pointer with length 0, so the hash must not read through the
  // pointer when the length is zero.
  blake3::hash(nullptr, 0, out.data(), out.size());
  EXPECT_EQ(hex(out),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc"
            "869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2"
            "defdf1078282314e763699a31c5363165421cce14d");
}

}  // namespace
