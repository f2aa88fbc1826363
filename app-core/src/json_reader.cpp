/*
 * Reads JSON records strictly. parse_json_record runs the nlohmann parser with a callback that
 * keeps one set of seen keys for each open container. It throws at the first repeat of a known key
 * at the record depth, and turns that, or any parse error, into a JsonReadError. FieldReader then
 * reads members of one parsed object. Its first failure is sticky: every later read returns an
 * empty value, so a caller reads all fields and checks ok() once.
 */
#include "app_core/json_reader.h"

#include <climits>
#include <set>

#include "app_core/text.h"

namespace app_core {
namespace {

// Thrown from the parser callback to stop at the first duplicate key.
struct DuplicateField {
  std::string key;
};

}  // namespace

std::optional<JsonReadError> parse_json_record(std::string_view text, std::size_t record_depth,
                                               std::span<const std::string_view> known, JsonValue& out) {
  // The stack's size is the current nesting depth. Example: for [{"id":1,"id":2}] with
  // record_depth 2, the array and then the object each push an entry, "id" is inserted at size 2,
  // and its repeat throws.
  std::vector<std::set<std::string>> open;  // keys seen, one entry per open container
  JsonValue::parser_callback_t callback = [&](int, JsonValue::parse_event_t event, JsonValue& parsed) {
    switch (event) {
      case JsonValue::parse_event_t::object_start:
      case JsonValue::parse_event_t::array_start:
        open.emplace_back();
        break;
      case JsonValue::parse_event_t::object_end:
      case JsonValue::parse_event_t::array_end:
        open.pop_back();
        break;
      case JsonValue::parse_event_t::key: {
        if (open.size() != record_depth) break;
        const auto& key = parsed.get_ref<const std::string&>();
        bool is_known = false;
        // Keys not in `known` are never recorded, so they may repeat freely.
        for (auto name : known) is_known = is_known || name == key;
        if (is_known && !open.back().insert(key).second) throw DuplicateField{key};
        break;
      }
      case JsonValue::parse_event_t::value:
        break;
    }
    // Returning true keeps every parsed value; a false return would make the parser drop it.
    return true;
  };
  try {
    // DuplicateField thrown by the callback propagates out of parse and is caught below.
    out = JsonValue::parse(text.begin(), text.end(), callback);
    return std::nullopt;
  } catch (const DuplicateField& duplicate) {
    return JsonReadError{false, "duplicate field `" + duplicate.key + "`"};
  } catch (const JsonValue::exception& error) {
    // The parser quotes the offending bytes, which need not be UTF-8.
    return JsonReadError{true, to_utf8_lossy(error.what())};
  }
}

FieldReader::FieldReader(const JsonValue& object, std::string_view what) : object_(object) {
  // A non-object fails at construction, so every read afterwards is a no-op.
  if (!object.is_object()) fail("invalid type: expected " + std::string(what));
}

void FieldReader::fail(std::string message) {
  // Only the first failure is kept.
  if (error_.empty()) error_ = std::move(message);
}

void FieldReader::type_error(std::string_view key, std::string_view expected) {
  fail("invalid type for field `" + std::string(key) + "`: expected " + std::string(expected));
}

const JsonValue* FieldReader::require(std::string_view key) {
  // Once failed, return nullptr so the caller yields an empty value without adding a second
  // message.
  if (!ok()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end()) {
    fail("missing field `" + std::string(key) + "`");
    return nullptr;
  }
  return &*it;
}

const JsonValue* FieldReader::find_present(std::string_view key) {
  if (!ok()) return nullptr;
  auto it = object_.find(key);
  // Absent and null are treated alike for the optional reads.
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

std::string FieldReader::string(std::string_view key) {
  const JsonValue* value = require(key);
  if (!value) return {};
  // The comma expression records the type error, then returns an empty string.
  if (!value->is_string()) return type_error(key, "a string"), std::string();
  return value->get<std::string>();
}

std::optional<std::string> FieldReader::optional_string(std::string_view key) {
  const JsonValue* value = find_present(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) return type_error(key, "a string"), std::nullopt;
  return value->get<std::string>();
}

bool FieldReader::boolean(std::string_view key) {
  const JsonValue* value = require(key);
  if (!value) return false;
  if (!value->is_boolean()) return type_error(key, "a boolean"), false;
  return value->get<bool>();
}

std::optional<bool> FieldReader::optional_boolean(std::string_view key) {
  const JsonValue* value = find_present(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) return type_error(key, "a boolean"), std::nullopt;
  return value->get<bool>();
}

std::uint64_t FieldReader::u64(std::string_view key) {
  const JsonValue* value = require(key);
  if (!value) return 0;
  // nlohmann stores non-negative integer literals as unsigned, so 5 passes, while -1 and 5.0 fail.
  if (!value->is_number_unsigned()) return type_error(key, "an unsigned 64-bit integer"), 0;
  return value->get<std::uint64_t>();
}

std::optional<std::int32_t> FieldReader::optional_i32(std::string_view key) {
  const JsonValue* value = find_present(key);
  if (!value) return std::nullopt;
  // Floats fail both tests. Example: 2147483648 is out of range, while -2147483648 passes through
  // the signed branch.
  const bool in_range = (value->is_number_unsigned() && value->get<std::uint64_t>() <= INT32_MAX) ||
                        (value->is_number_integer() && !value->is_number_unsigned() &&
                         value->get<std::int64_t>() >= INT32_MIN && value->get<std::int64_t>() <= INT32_MAX);
  if (!in_range) return type_error(key, "a signed 32-bit integer"), std::nullopt;
  return value->get<std::int32_t>();
}

}  // namespace app_core
