/*
 * Finds configuration templates by name, first among those compiled in and then in the user's
 * directory. read and list both draw on embedded_templates and user_template_dir; read first
 * reduces its argument with normalize_name, and list merges the two sources. Absence is an
 * ordinary result, an empty optional or simply no entry, while other file system failures come
 * back as errors. Nothing is cached, so each call sees the directory as it is then.
 */
#include "templates/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "subconv/util.hpp"

namespace subconv::templates {

namespace fs = std::filesystem;

namespace {

// The length test must come first, because size() - 5 would wrap around for a shorter name. The
// comparison is case-sensitive.
bool ends_with_json(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == ".json"; }

void strip_prefix(std::string& text, std::string_view prefix) {
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
}

}  // namespace

std::string normalize_name(std::string_view name) {
  std::string text = util::trim(name);
  // Each prefix is removed at most once and in this order, so "embed:templates/a.json" becomes
  // "a.json".
  strip_prefix(text, "embed:");
  strip_prefix(text, "embedded:");
  strip_prefix(text, "templates/");
  // The last element of a slash-separated path: trailing slashes do not count.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (size_t slash = text.rfind('/'); slash != std::string::npos && text != "/") text.erase(0, slash + 1);
  if (text.empty() || text == "." || text == "/") return "";
  return text;
}

std::optional<std::string> user_template_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME would produce a path relative to the working directory, so it counts as no
  // directory at all.
  if (home == nullptr || util::trim(home).empty()) return std::nullopt;
  return (fs::path(home) / ".config/corvelay-subscribe/internal/templates").string();
}

zv::Result<std::optional<Found>> read(std::string_view raw_name) {
  std::string name = normalize_name(raw_name);
  if (name.empty()) return std::optional<Found>();
  std::vector<std::string> candidates{name};
  // The exact name is tried before the one with the suffix.
  if (!ends_with_json(name)) candidates.push_back(name + ".json");
  // Both spellings are searched here before the disk is touched, so a user file "a" cannot hide a
  // compiled-in "a.json".
  for (const auto& candidate : candidates)
    for (const auto& t : embedded_templates())
      if (t.name == candidate) return std::optional<Found>(Found{std::string(t.bytes), true});
  auto dir = user_template_dir();
  if (!dir) return std::optional<Found>();
  for (const auto& candidate : candidates) {
    fs::path path = fs::path(*dir) / candidate;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // Tested before ec, because status can set ec for a missing file as well, and absence must
    // lead on to the next candidate.
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return zv::fail(fmt::format("open {}: {}", path.string(), zv::os_error_text(ec.value())));
    auto bytes = zv::read_file_limited(path, std::numeric_limits<std::uintmax_t>::max());
    if (!bytes) return zv::fail(fmt::format("read {}: {}", path.string(), bytes.error()));
    return std::optional<Found>(Found{std::move(*bytes), false});
  }
  return std::optional<Found>();
}

zv::Result<std::vector<std::string>> list() {
  // The set sorts the names and merges a user file with a compiled-in template of the same name.
  std::set<std::string> names;
  for (const auto& t : embedded_templates()) names.emplace(t.name);
  if (auto dir = user_template_dir()) {
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    // A directory that does not exist just means there are no user templates.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return zv::fail(fmt::format("read user templates {}: {}", util::quote(*dir), zv::os_error_text(ec.value())));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Kept apart from ec, which controls the loop: failing to learn the type of one entry does
      // not end the listing.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) continue;
      std::string file = it->path().filename().string();
      if (ends_with_json(file)) names.insert(std::move(file));
    }
    // A failed increment ends the loop early; reporting it here keeps a partial list from passing
    // as complete.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return zv::fail(fmt::format("read user templates {}: {}", util::quote(*dir), zv::os_error_text(ec.value())));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace subconv::templates
