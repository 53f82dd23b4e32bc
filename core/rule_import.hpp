// `vesmark-core import-rule-set`: turns a rule-set file in either of the engine's forms (compiled "SRS"
// or JSON source) into the JSON source document the client stores inline. Compiled AdGuard rules are
// refused because the source form cannot express them.
#pragma once

#include <cstdio>
#include <string>

#include "common/result.hpp"

namespace vesmark {

// Converts the bytes of a rule-set file; the compact document without the newline.
[[nodiscard]] zv::Result<std::string> import_rule_set(std::string_view bytes);
// Reads the file at `path` (at most 8 MiB) and writes the document and a newline to `out`; nothing is
// written on failure.
[[nodiscard]] zv::Status import_rule_set_file(const std::string& path, std::FILE* out);

}  // namespace vesmark
