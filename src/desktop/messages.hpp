// Errors that carry values cross to the interface as one compact JSON message:
// {"key":"native.openFailed","values":{"error":"No such file or directory"}}.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace messages {

[[nodiscard]] inline std::string with_values(const std::string& key,
                                             const std::vector<std::pair<std::string, std::string>>& values) {
  zv::ordered_json out;
  out["key"] = key;
  zv::ordered_json v = zv::ordered_json::object();
  for (const auto& [name, value] : values) v[name] = value;
  out["values"] = std::move(v);
  return out.dump(-1, ' ', false, zv::ordered_json::error_handler_t::replace);
}

}  // namespace messages
