/*
 * Writes JSON documents as compact text, parses text into documents, and names value kinds for
 * messages. Parsing goes over the text twice: a walk that only counts nesting, then the real
 * parse, which runs only when the depth is within bounds. Exceptions from the JSON library become
 * error values here.
 */
#include "json.hpp"

#include "json_depth.hpp"

#include <fmt/format.h>

namespace zv {

// One body for both document types. dump() is strict about UTF-8 by default and throws on an
// invalid sequence; the exception's text becomes the error.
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

namespace {

// Counts open arrays and objects and stops the walk at the first one too deep.
class DepthProbe : public nlohmann::json_sax<json> {
 public:
  explicit DepthProbe(size_t max_depth) : max_(max_depth) {}
  // Tells a stop for depth from a stop for a syntax error, since both end the walk early.
  bool too_deep = false;

  // Scalars and keys leave the depth alone; returning true keeps the walk going.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Stops without setting too_deep, so malformed text passes the depth check.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    // Exactly max_ levels are allowed: with a limit of 2, [[1]] passes and [[[1]]] stops at the
    // third bracket.
    if (++depth_ > max_) too_deep = true;
    return !too_deep;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t max_;
  size_t depth_ = 0;
};

}  // namespace

Status check_json_depth(std::string_view text, size_t max_depth, bool ignore_comments) {
  DepthProbe probe(max_depth);
  try {
    (void)json::sax_parse(text, &probe, nlohmann::detail::input_format_t::json, true, ignore_comments);
  } catch (const std::exception&) {
    // The parse that follows reports the error.
  }
  if (probe.too_deep) return fail(fmt::format("document nested too deeply: more than {} levels", max_depth));
  return {};
}

// Nesting beyond the bound fails before anything is built.
Result<json> parse_json(std::string_view text) {
  if (auto deep = check_json_depth(text); !deep) return std::move(deep).take_error();
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The parser stores whole numbers without a minus sign as unsigned, so a parsed 5 is "an unsigned
// integer" and -5 "an integer".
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
