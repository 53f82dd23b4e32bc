/*
 * Builds one line of JSON from a message key and its values; the text overloads all end in the
 * string_view one, where lossy decoding happens.
 */
#include "message.hpp"

#include "common/files.hpp"
#include "utf8.hpp"

namespace message {

std::string msg(std::string_view key, const Values& values) {
  if (values.empty()) return std::string(key);
  try {
    zv::json map = zv::json::object();
    for (const auto& [name, value] : values) map[name] = value;
    // The outer object is joined by hand because a JSON map would choose the member order itself.
    // Key a with x = 1 gives {"key":"a","values":{"x":1}}.
    std::string out = R"({"key":)";
    out += zv::json(std::string(key)).dump();
    out += R"(,"values":)";
    out += map.dump();
    out += '}';
    return out;
  } catch (const std::exception&) {
    return std::string(key);
  }
}

zv::json text(std::string_view display) { return zv::json(utf8::lossy(display)); }
zv::json text(const char* display) { return text(std::string_view(display)); }
zv::json text(const std::string& display) { return text(std::string_view(display)); }
zv::json text(const std::filesystem::path& path) { return text(std::string_view(path.native())); }

zv::json text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return text(zv::os_error_text(error.value()));
  return text(error.message());
}

// Filesystem exceptions derive from system_error too, so they show only their code's text, without
// the paths that what() would add.
zv::json text(const std::exception& error) {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) return text(sys->code());
  return text(std::string_view(error.what()));
}

}  // namespace message
