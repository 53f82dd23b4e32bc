// Error and notice texts that the user interface can translate: either a bare message key
// ("native.tunConfigInvalid") or the compact form {"key":"...","values":{...}} carrying the values of
// the sentence's placeholders. The interface recognises the second form by its exact first characters,
// so member order and the absence of whitespace are part of the contract.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace message {

using Values = std::vector<std::pair<std::string, zv::json>>;

// The bare key when `values` is empty; otherwise the compact object with `key` first and `values`
// second, its members sorted by name (a repeated name keeps its last value). Never fails: a value that
// cannot be written (text that is not UTF-8) gives the bare key.
[[nodiscard]] std::string msg(std::string_view key, const Values& values = {});

// A value's display text as a JSON string, for use in `Values`. Bytes that are not UTF-8 are replaced,
// so the result can always be written.
[[nodiscard]] zv::json text(std::string_view display);
[[nodiscard]] zv::json text(const char* display);
[[nodiscard]] zv::json text(const std::string& display);
[[nodiscard]] zv::json text(const std::filesystem::path& path);
// A system error displays as "<description> (os error N)"; other categories as their own message.
[[nodiscard]] zv::json text(const std::error_code& error);
[[nodiscard]] zv::json text(const std::exception& error);

}  // namespace message
