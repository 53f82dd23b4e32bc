/*
 * Feeds a file block by block into an OpenSSL digest context and turns the resulting bytes into
 * hexadecimal text, with the descriptor and the context each held by a unique_ptr so that the
 * early error returns release them too.
 */
#include "checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace lan_service::checksum {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte is taken as unsigned because a negative char would index before the table; 0xA7 gives
  // "a7", high half first.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

LanResult<std::string> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LanError::io(path.string() + ": " + std::strerror(errno));
  // The deleter reads fd through its address, so this guard must stay in the same scope as fd.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return LanError::io("SHA-256 unavailable");
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the digest is still in step and
      // the read is repeated.
      if (errno == EINTR) continue;
      return LanError::io(path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return LanError::io("SHA-256 failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace lan_service::checksum
