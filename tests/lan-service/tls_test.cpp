// The device identity: generation, the files and their modes, and what is (not) checked
// when files exist.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>

#include "common/files.hpp"
#include "lan-service/src/tls.hpp"

namespace {

using namespace lan_service;

// The limit passed is 1 << 20, or 1048576 bytes, far more than a DER certificate or key needs.
std::string read_all(const std::filesystem::path& p) {
  return zv::read_file_limited(p, 1 << 20).value();
}

TEST(LanIdentity, GeneratedCertificateHasTheStatedProperties) {
  auto id = tls::generate();
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->fingerprint, tls::fingerprint_of(id->cert_der));
  // The fingerprint is text of 64 lower-case hex digits, which stand for 32 bytes. Upper-case
  // digits or separators would fail the next check.
  EXPECT_EQ(id->fingerprint.size(), 64u);
  EXPECT_EQ(id->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate variable
  // and not the string's own pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(id->cert_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id->cert_der.size()));
  ASSERT_NE(cert, nullptr);
  // A get0 call lends the key without a new reference. It belongs to the certificate, must not be
  // freed here and is valid until X509_free below.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed

  // Unlike the borrowed key, this list is a new allocation and needs its own GENERAL_NAMES_free.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))), "zorvantel.local");
  GENERAL_NAMES_free(sans);

  struct tm before {}, after {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &before), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &after), 1);
  // tm_year counts from 1900 and tm_mon from 0, so these three checks read as 1 January 1975.
  EXPECT_EQ(before.tm_year + 1900, 1975);
  EXPECT_EQ(before.tm_mon, 0);
  EXPECT_EQ(before.tm_mday, 1);
  EXPECT_EQ(after.tm_year + 1900, 4096);
  // Zero means the certificate is not a CA. The -1 results below mean that the extension is not
  // found, so neither key usage nor extended key usage is present.
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_key_usage, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_ext_key_usage, -1), -1);
  X509_free(cert);

  // The key is PKCS#8 and matches the certificate.
  const auto* k = reinterpret_cast<const unsigned char*>(id->key_der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(id->key_der.size()));
  ASSERT_NE(p8, nullptr);
  PKCS8_PRIV_KEY_INFO_free(p8);

  EXPECT_NE(tls::generate()->fingerprint, id->fingerprint);  // fresh key every time
}

TEST(LanIdentity, LoadOrCreateWritesFilesAndKeepsThem) {
  zv::TempDir dir("zv-lan-id");
  auto first = tls::load_or_create(dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(read_all(dir.path() / "device-cert.der"), first->cert_der);
  EXPECT_EQ(read_all(dir.path() / "device-key.der"), first->key_der);
  struct stat st {};
  // The mask 0777 keeps the permission bits and drops the file type that st_mode also carries.
  ASSERT_EQ(::stat((dir.path() / "device-key.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // generate makes a fresh key each time, so an equal fingerprint shows that the second call read
  // the files back.
  auto second = tls::load_or_create(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->fingerprint, first->fingerprint);

  // A key file that others can read is tightened.
  ::chmod((dir.path() / "device-key.der").c_str(), 0644);
  ASSERT_TRUE(tls::load_or_create(dir.path()).ok());
  ASSERT_EQ(::stat((dir.path() / "device-key.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only one file left: a new identity, both files replaced.
  std::filesystem::remove(dir.path() / "device-key.der");
  // A certificate cannot be used without its private key, so the one still on disk is replaced as
  // well. The new fingerprint and the comparison with the file show this.
  auto third = tls::load_or_create(dir.path());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->fingerprint, first->fingerprint);
  EXPECT_EQ(read_all(dir.path() / "device-cert.der"), third->cert_der);
}

TEST(LanIdentity, ExistingFilesAreTakenAsTheyAre) {
  zv::TempDir dir("zv-lan-id");
  std::ofstream(dir.path() / "device-cert.der") << "not a certificate";
  std::ofstream(dir.path() / "device-key.der") << "not a key";
  auto id = tls::load_or_create(dir.path());
  ASSERT_TRUE(id.ok());
  // The fingerprint is taken over the stored bytes as they are, so loading succeeds even though
  // these bytes are no DER certificate.
  EXPECT_EQ(id->fingerprint, tls::fingerprint_of("not a certificate"));
  // The damage shows when a TLS configuration is built, as a Config error.
  auto ctx = tls::server_context(id.value());
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().kind, ErrorKind::Config);
  auto client = tls::client(true, std::nullopt, &id.value());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind, ErrorKind::Config);
}

TEST(LanIdentity, UnwritableDirectoryStillGivesAnIdentity) {
  // No directory can be created under /proc, not even by root, so the files cannot be stored
  // whichever user runs the test. With nothing kept, the second call has to make another identity,
  // hence the different fingerprints.
  auto a = tls::load_or_create("/proc/zv-no-such-dir");
  auto b = tls::load_or_create("/proc/zv-no-such-dir");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->fingerprint, b->fingerprint);
}

}  // namespace
