// The template store: five engine configurations compiled into the program, then the user's own
// templates under ~/.config/corvelay-subscribe/internal/templates. Compiled-in names win, so a stray user
// file can never replace the default template.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace subconv::templates {

struct EmbeddedTemplate {
  std::string_view name;
  std::string_view bytes;
};
// Sorted by name; generated at build time from converter/templates/*.json.
[[nodiscard]] std::span<const EmbeddedTemplate> embedded_templates();

// Trimmed, without an "embed:", "embedded:" or "templates/" prefix, reduced to its last path element;
// empty when nothing usable is left.
[[nodiscard]] std::string normalize_name(std::string_view name);

struct Found {
  std::string bytes;
  bool embedded = false;
};
// The template of that name (".json" may be left off); nothing when there is none. Failures other than
// absence (a directory of that name, permission denied) are errors.
[[nodiscard]] zv::Result<std::optional<Found>> read(std::string_view name);

// Every template name, sorted, each once.
[[nodiscard]] zv::Result<std::vector<std::string>> list();

// ~/.config/corvelay-subscribe/internal/templates, when HOME names a home directory.
[[nodiscard]] std::optional<std::string> user_template_dir();

}  // namespace subconv::templates
