// The sealed frames between the client and the TUN service. The first byte picks the mode: raw bytes
// read as a frame (length checks, short input, a tag that does not open), or the rest sealed with the
// key and read back, so the record decoders behind the authentication get the fuzzer's text too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tun-service/src/protocol.hpp"

namespace {

class Memory final : public protocol::Stream {
 public:
  explicit Memory(std::string data) : data_(std::move(data)) {}
  zv::Status read_exact(std::span<std::uint8_t> buffer) override {
    if (data_.size() - pos_ < buffer.size()) return zv::fail("failed to fill whole buffer");
    std::memcpy(buffer.data(), data_.data() + pos_, buffer.size());
    pos_ += buffer.size();
    return {};
  }
  zv::Status write_all(std::span<const std::uint8_t> data) override {
    data_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

const protocol::Key kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Memory raw(rest);
    (void)protocol::read_message<protocol::Request>(raw, kKey, protocol::kRequestLabel);
    return 0;
  }
  Memory sealed("");
  if (!protocol::write_frame(sealed, kKey, protocol::kResponseLabel, rest)) return 0;
  auto plain = protocol::read_frame(sealed, kKey, protocol::kResponseLabel);
  // What was sealed must open to the same text.
  if (!plain || *plain != rest) std::abort();
  (void)protocol::Response::from_text(*plain);
  (void)protocol::Request::from_text(*plain);
  return 0;
}
