// Browser ClientHello shapes for `tls.utls`: which cipher suites, extensions (in their order), groups,
// key shares, signature algorithms and versions each browser offers, and where it puts GREASE. Our own
// TLS 1.3 client builds the hello from a shape; the values that change per connection (GREASE, keys,
// randoms, the GREASE ECH payload, Chrome's extension order) are drawn there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engine {

// Marks a GREASE slot in a shape's lists (the value itself is drawn per connection).
inline constexpr uint16_t kGreaseSlot = 0x0A0A;

// Extension codes the shapes use.
enum : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSignedCertificateTimestamp = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtSupportedVersions = 43,
  kExtPskKeyExchangeModes = 45,
  kExtKeyShare = 51,
  kExtApplicationSettings = 17513,
  kExtEncryptedClientHello = 65037,
  kExtRenegotiationInfo = 65281,
};

struct HelloShape {
  std::string_view name;
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> extensions;  // in the browser's order; padding, when listed, is added only as it pads
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_shares;  // the groups given a share; a GREASE slot gets a one-byte share
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> delegated_credentials;
  std::vector<uint16_t> certificate_compression;  // 1 zlib, 2 brotli
  std::vector<std::string_view> alpn;             // sent when the outbound names no protocols
  std::vector<std::string_view> application_settings;
  std::vector<uint16_t> ech_payload_lengths;  // GREASE ECH: one is drawn per connection
  uint16_t record_size_limit = 0;
  bool shuffle_extensions = false;  // Chrome orders its extensions anew on every connection
};

// The browser named in `tls.utls.fingerprint`; "random" settles on one browser for the outbound's life,
// "randomized" draws one per connection.
class BrowserFingerprint {
 public:
  // None for a name we do not know. Names are case-insensitive; empty is Chrome.
  static std::optional<BrowserFingerprint> named(std::string_view name);
  // Every name `named` accepts.
  static std::vector<std::string> names();

  [[nodiscard]] const HelloShape& pick() const;

 private:
  const HelloShape* fixed_ = nullptr;  // none: a browser drawn per connection
};

}  // namespace zv::engine
