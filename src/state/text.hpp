// Small text helpers of the client's tool runs.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Without ASCII white space at either end.
[[nodiscard]] inline std::string trim(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace text
