// The strict JSON reader behind every LAN record. It reads one document in a single pass,
// straight into the record, the way the published protocol's reference readers do: keys are matched
// exactly, unknown keys are skipped (but must be well-formed), a repeated key, a missing required key
// or a value of the wrong kind stops the reading at once with the first error met. Each error carries
// its kind (a malformed document versus a document that does not fit the record: the receiver answers
// them 400 and 422), the position where it arose and the path of keys that led to it, because the
// routes reproduce those texts to the peer. Nothing here allocates more than the input's size times a
// small factor, and nesting is capped at 128 levels, so a hostile body cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lan_service::json_read {

enum class ErrorKind {
  Syntax,  // malformed document: the route answers 400
  Data,    // well-formed JSON that does not fit the record: the route answers 422
};

struct ReadError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;  // "missing field `alias`", "trailing characters", ...
  std::size_t line = 1;
  std::size_t column = 0;
  std::string path;  // "info", "files.a.size"; empty at the top level

  // message + " at line L column C"
  [[nodiscard]] std::string text() const;
  // The detail of a route's answer: "path: text", or just text when the path is empty.
  [[nodiscard]] std::string detail() const;
};

template <class T>
using ReadResult = std::variant<T, ReadError>;

template <class T>
[[nodiscard]] bool ok(const ReadResult<T>& r) {
  return r.index() == 0;
}

// Thrown inside the reader only; the entry points turn it into a ReadResult.
struct Failure {
  ReadError error;
};

// The recursion limit of the reader: 128 nested arrays and objects, counted from the top.
inline constexpr int kMaxDepth = 128;

class Reader;

// One key of a record: its JSON name, whether it is required, and how its value is read. `read` is
// called with the reader positioned before the value; for optional keys it must take null as absent.
struct Field {
  std::string_view key;
  bool required = false;
  std::function<void(Reader&)> read;
};

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // Skips whitespace; returns the next byte or -1 at the end.
  int peek();
  bool at_end();

  // Reads a record from an object (or, when `allow_array`, from an array of all its values in order).
  // `name` is the record's name in error texts ("DeviceInfo" gives "struct DeviceInfo").
  void record(std::string_view name, std::span<Field> fields, bool allow_array = true);
  // Reads an object of string keys; `value` reads one value (the key is on the path meanwhile).
  void map(const std::function<void(Reader&, std::string key)>& value);
  // Reads an object whose entries are handed to `entry` with the raw text of key and value.
  void raw_object(std::string_view expected, const std::function<void(Reader&, std::string key, std::string_view raw_key)>& entry);

  std::string string();
  std::uint16_t u16();
  std::uint64_t u64();
  bool boolean();
  // True (and consumed) when the next value is null.
  bool null();
  // A unit-variant enumeration: a string, or an object of one key (the spelling) whose value is null.
  // Any other kind of value is malformed ("expected value").
  std::string variant_name();
  // Skips one well-formed value of any kind and returns its raw text.
  std::string_view skip_value();

  // Ends the document: only whitespace may follow.
  void finish();

  [[noreturn]] void data_error(std::string message, bool at_peek = false);
  [[noreturn]] void syntax_error(std::string message, bool at_peek = true);
  // "invalid type: <what was found>, expected <expected>"; consumes the offending value first.
  [[noreturn]] void invalid_type(std::string_view expected);

  void push(std::string segment) { path_.push_back(std::move(segment)); }
  void pop() { path_.pop_back(); }

 private:
  void enter();
  void leave() { --depth_; }
  void expect(char c, std::string_view message);
  std::string read_string_body();
  void read_literal(std::string_view word);
  // The number's text and whether it is an integer literal that fits i64/u64.
  struct Number {
    bool is_float = false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    double value = 0;
    std::string_view text;
  };
  Number read_number();
  std::string describe_unexpected();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string> path_;
};

// Runs `body` over the whole input and turns a Failure into the ReadError; checks that only whitespace
// follows the value.
template <class T>
ReadResult<T> read_document(std::string_view input, const std::function<T(Reader&)>& body) {
  Reader r(input);
  try {
    T value = body(r);
    r.finish();
    return value;
  } catch (Failure& f) {
    return std::move(f.error);
  }
}

}  // namespace lan_service::json_read
