#include "engine/transport/fingerprint.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace zv::engine {

namespace {

constexpr uint16_t G = kGreaseSlot;

// The TLS 1.2 suites Chromium offers after the three TLS 1.3 ones.
const std::vector<uint16_t> kChromiumCiphers = {G,      0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                                                0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
const std::vector<uint16_t> kChromiumSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
// Apple's list carries RSA-PSS-SHA384 twice, as Safari sends it.
const std::vector<uint16_t> kAppleSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

HelloShape chromium(std::string_view name, bool alps) {
  HelloShape s;
  s.name = name;
  s.ciphers = kChromiumCiphers;
  s.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtSessionTicket,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSignedCertificateTimestamp,
                  kExtKeyShare,
                  kExtPskKeyExchangeModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate};
  if (alps) s.extensions.push_back(kExtApplicationSettings);
  s.extensions.insert(s.extensions.end(), {G, kExtPadding});
  s.groups = {G, 29, 23, 24};
  s.key_shares = {G, 29};
  s.signature_algorithms = kChromiumSigalgs;
  s.versions = {G, 0x0304, 0x0303};
  s.certificate_compression = {2};
  s.alpn = {"h2", "http/1.1"};
  if (alps) s.application_settings = {"h2"};
  return s;
}

HelloShape chrome() {
  HelloShape s = chromium("chrome", true);
  // Current Chrome adds a GREASE encrypted_client_hello and shuffles its extensions per connection.
  s.extensions.insert(s.extensions.end() - 2, kExtEncryptedClientHello);
  s.ech_payload_lengths = {144, 176, 208, 240};
  s.shuffle_extensions = true;
  return s;
}

HelloShape firefox() {
  HelloShape s;
  s.name = "firefox";
  s.ciphers = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030,
               0xC00A, 0xC009, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  s.extensions = {kExtServerName,        kExtExtendedMasterSecret, kExtRenegotiationInfo, kExtSupportedGroups,
                  kExtEcPointFormats,    kExtSessionTicket,        kExtAlpn,              kExtStatusRequest,
                  kExtDelegatedCredentials, kExtKeyShare,          kExtSupportedVersions, kExtSignatureAlgorithms,
                  kExtPskKeyExchangeModes, kExtRecordSizeLimit,    kExtEncryptedClientHello};
  s.groups = {29, 23, 24, 25, 256, 257};
  s.key_shares = {29, 23};
  s.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.ech_payload_lengths = {239};
  s.record_size_limit = 0x4001;
  return s;
}

HelloShape apple(std::string_view name, bool compression) {
  HelloShape s;
  s.name = name;
  if (compression) {  // Safari
    s.ciphers = {G,      0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC00A,
                 0xC009, 0xC014, 0xC013, 0x009D, 0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A};
  } else {  // iOS: the CBC-SHA256 suites as well
    s.ciphers = {G,      0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8,
                 0xC024, 0xC023, 0xC00A, 0xC009, 0xC028, 0xC027, 0xC014, 0xC013, 0x009D, 0x009C,
                 0x003D, 0x003C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A};
  }
  s.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSignedCertificateTimestamp,
                  kExtKeyShare,
                  kExtPskKeyExchangeModes,
                  kExtSupportedVersions};
  if (compression) {
    s.extensions.push_back(kExtCompressCertificate);
    s.certificate_compression = {1};
  }
  s.extensions.insert(s.extensions.end(), {G, kExtPadding});
  s.groups = {G, 29, 23, 24, 25};
  s.key_shares = {G, 29};
  s.signature_algorithms = kAppleSigalgs;
  s.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

// OkHttp on Android: the platform's BoringSSL without GREASE.
HelloShape android() {
  HelloShape s;
  s.name = "android";
  s.ciphers = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02C, 0xCCA9, 0xC02F, 0xC030,
               0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  s.extensions = {kExtServerName,    kExtExtendedMasterSecret, kExtRenegotiationInfo,  kExtSupportedGroups,
                  kExtEcPointFormats, kExtSessionTicket,       kExtAlpn,               kExtStatusRequest,
                  kExtSignatureAlgorithms, kExtKeyShare,       kExtPskKeyExchangeModes, kExtSupportedVersions,
                  kExtPadding};
  s.groups = {29, 23, 24};
  s.key_shares = {29};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

struct Named {
  std::string_view name;
  HelloShape shape;
};

const std::vector<Named>& shapes() {
  static const std::vector<Named> all = [] {
    std::vector<Named> v;
    v.push_back({"chrome", chrome()});
    v.push_back({"firefox", firefox()});
    v.push_back({"safari", apple("safari", true)});
    v.push_back({"ios", apple("ios", false)});
    v.push_back({"android", android()});
    // Edge, 360 and QQ are Chromium builds; they send the Chromium hello of their engine, without the
    // per-connection order and GREASE ECH of current Chrome (360's engine predates ALPS as well).
    v.push_back({"edge", chromium("edge", true)});
    v.push_back({"360", chromium("360", false)});
    v.push_back({"qq", chromium("qq", true)});
    return v;
  }();
  return all;
}

// What "random" and "randomized" draw from: the browsers most connections on the web come from.
constexpr std::array<std::string_view, 5> kRandomPool = {"chrome", "firefox", "safari", "ios", "edge"};

const HelloShape* find(std::string_view name) {
  for (const auto& n : shapes()) {
    if (n.name == name) return &n.shape;
  }
  return nullptr;
}

const HelloShape& draw() {
  unsigned char b = 0;
  RAND_bytes(&b, 1);
  return *find(kRandomPool[b % kRandomPool.size()]);
}

}  // namespace

std::optional<BrowserFingerprint> BrowserFingerprint::named(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  BrowserFingerprint f;
  if (lower.empty()) lower = "chrome";
  if (lower == "randomized") return f;
  if (lower == "random") {
    f.fixed_ = &draw();
    return f;
  }
  f.fixed_ = find(lower);
  if (f.fixed_ == nullptr) return std::nullopt;
  return f;
}

std::vector<std::string> BrowserFingerprint::names() {
  std::vector<std::string> out;
  for (const auto& n : shapes()) out.emplace_back(n.name);
  out.emplace_back("random");
  out.emplace_back("randomized");
  return out;
}

const HelloShape& BrowserFingerprint::pick() const { return fixed_ != nullptr ? *fixed_ : draw(); }

}  // namespace zv::engine
