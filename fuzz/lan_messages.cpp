// The LAN transfer records as other devices send them: each reader over the fuzzer's text, and what
// reads must write and read back to the same document. The first byte picks the record; the URL query
// readers have no writer and only have to survive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lan-service/src/messages.hpp"

using namespace lan_service;

namespace {

template <class T>
void round_trip(std::string_view text, ReadResult<T> (*read)(std::string_view)) {
  auto first = read(text);
  if (!json_read::ok(first)) {
    (void)std::get<1>(first).detail();
    return;
  }
  // Writing replaces bytes that are not UTF-8, so the first text written is the fixed point.
  std::string written = write_json(std::get<0>(first));
  auto again = read(written);
  if (!json_read::ok(again)) std::abort();
  // The same document again; maps are written in no set order, so the texts are compared as JSON.
  if (nlohmann::json::parse(write_json(std::get<0>(again))) != nlohmann::json::parse(written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: round_trip(text, &read_device_info); break;
    case 1: round_trip(text, &read_prepare_upload_request); break;
    case 2: round_trip(text, &read_prepare_upload_response); break;
    case 3: round_trip(text, &read_multicast_announce); break;
    case 4: round_trip(text, &read_text_request); break;
    case 5: round_trip(text, &read_sync_request); break;
    case 6: round_trip(text, &read_sync_response); break;
    case 7: round_trip(text, &read_upload_ack); break;
    case 8: (void)read_upload_params(text); break;
    default: (void)read_cancel_params(text); break;
  }
  return 0;
}
