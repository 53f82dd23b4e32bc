#include "json.hpp"

namespace zv {

template <class J>
static Result<std::string> dump_compact(const J& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> to_compact(const json& value) { return dump_compact(value); }
Result<std::string> to_compact(const ordered_json& value) { return dump_compact(value); }

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

const char* kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer: return "an integer";
    case json::value_t::number_unsigned: return "an unsigned integer";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace zv
