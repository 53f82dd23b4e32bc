// Reader of MRS rule-set files (a zstd-compressed domain trie or list of address ranges) as Clash
// subscriptions reference them. Every length is bounded before anything is allocated, the trie is
// checked before it is walked, and the output is capped.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vesmark {

inline constexpr size_t kMrsMaxInput = 2 * 1024 * 1024;

struct MrsPayload {
  std::string behavior;  // "domain" or "ipcidr"
  std::vector<std::string> payload;
};

[[nodiscard]] zv::Result<MrsPayload> decode_mrs(std::string_view bytes);

// Decodes the file and writes {"behavior":...,"payload":[...]} and a newline to `out`; nothing is
// written on failure.
[[nodiscard]] zv::Status decode_mrs_file(const std::string& path, std::FILE* out);

}  // namespace vesmark
