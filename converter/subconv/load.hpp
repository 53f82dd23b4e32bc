// Loading a subscription or a template from the one text that names it: an http(s) address is
// downloaded, a path is read, and a bare name is looked up in the template store before the working
// directory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace subconv::load {

// Largest subscription taken, as large as the client downloads, and largest template, as large as the
// configuration the client accepts. Either bound holds for a file and a download alike.
inline constexpr size_t kSubscriptionLimit = 2u << 20;
inline constexpr size_t kTemplateLimit = 8u << 20;

struct Loaded {
  std::string bytes;
  bool embedded = false;  // one of the compiled-in templates
};

// At most `limit` bytes: a larger file or body fails before more than that is read.
[[nodiscard]] zv::Result<Loaded> load_bytes(std::string_view source, std::string_view user_agent,
                                            std::chrono::milliseconds timeout, size_t limit);

// Whether the text can only be a file path ("/x", "./x", "a/b", "a\b", ".", "..").
[[nodiscard]] bool is_explicit_path(std::string_view text);

// GET of an http or https URL within `timeout` for the whole exchange; only a 2xx answer's body counts.
[[nodiscard]] zv::Result<std::string> fetch(std::string_view url, std::string_view user_agent,
                                            std::chrono::milliseconds timeout, size_t limit);

}  // namespace subconv::load
