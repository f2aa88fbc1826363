// Strict readers of JSON records, shared by the stored files and the HTTP
// request bodies. Failure texts follow one style:
//   "missing field `deletable`", "duplicate field `id`",
//   "invalid type for field `remote_enabled`: expected a boolean".
// Members a record does not know are ignored, repeated or not.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_core {

using JsonValue = nlohmann::json;

struct JsonReadError {
  bool syntax = false;  // true: not JSON at all; false: JSON of the wrong shape
  std::string message;  // valid UTF-8
};

// Parses `text` into `out`, refusing a repeated key from `known` in any
// object that sits `record_depth` containers deep (1: the top-level value;
// 2: values inside a top-level array).
std::optional<JsonReadError> parse_json_record(std::string_view text, std::size_t record_depth,
                                               std::span<const std::string_view> known, JsonValue& out);
inline std::optional<JsonReadError> parse_json_record(std::string_view text, std::size_t record_depth,
                                                      std::initializer_list<std::string_view> known, JsonValue& out) {
  return parse_json_record(text, record_depth, std::span(known.begin(), known.size()), out);
}

// Reads members of one JSON object. After the first failure every read is a
// no-op returning an empty value, so a whole record can be read in sequence
// and checked once; the error names the first failing member.
class FieldReader {
 public:
  // `what` names the record in the error for a value that is not an object.
  FieldReader(const JsonValue& object, std::string_view what);

  std::string string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);  // absent or null: nullopt
  bool boolean(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::optional<std::int32_t> optional_i32(std::string_view key);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string message);

 private:
  // The member, or nullptr (failing with "missing field") when it is absent.
  const JsonValue* require(std::string_view key);
  // The member, or nullptr when it is absent or null.
  const JsonValue* find_present(std::string_view key);
  void type_error(std::string_view key, std::string_view expected);

  const JsonValue& object_;
  std::string error_;
};

}  // namespace app_core
