#pragma once
// Strict reading of JSON text and records, with the reader's wording of errors. Syntax errors end
// with " at line L column C". Record errors:
//   "missing field `x`", "duplicate field `x`", "invalid type: string \"a\", expected u16",
//   "invalid length 2, expected struct Foo with 3 elements", "unknown variant `x`, expected one of `a`, `b`",
//   "invalid value: integer `70000`, expected u16".
// A record is read from an object with its keys, or from an array of its fields in declaration order.
// Keys a record does not know are ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra {

// Parses one stored JSON value (white space around it allowed). A key written twice in one object is
// kept twice, in order (lookups by key see the first); record readers answer "duplicate field `x`"
// when they read such a key. Syntax errors use the reader's wording with the position:
// "expected value at line 1 column 1", "EOF while parsing a value at line 1 column 0", "trailing characters …".
[[nodiscard]] Result<Json> parse_json(std::string_view text);

// Parses an IPC request or its arguments: a key written twice keeps its last value, and an array of
// at least kCompactByteArrayMin integers 0..255 is held as one binary value (1 byte per element instead
// of a node each), which `ipc::Invocation::bytes` moves out. Other readers see such values as arrays
// again (`expand_byte_arrays`).
// A byte list longer than kIpcByteListLimit is refused while it is read: its bytes are dropped as
// soon as it passes the limit, and it is held as an empty stand-in (`is_oversize_byte_list`).
inline constexpr std::size_t kCompactByteArrayMin = 64;
inline constexpr std::size_t kIpcByteListLimit = 52'428'800;  // 50 MiB
[[nodiscard]] Result<Json> parse_ipc_json(std::string_view text);
[[nodiscard]] bool is_oversize_byte_list(const Json& value);

// A record reader's error about a stored value, with the reader's position suffix: " at line L column C"
// of the end of the value (where a one-line record's missing field is noticed).
[[nodiscard]] std::string stored_value_error(std::string_view text, std::string_view message);

// True when `object` holds `key` more than once (possible only in values from parse_json).
[[nodiscard]] bool has_duplicate_key(const Json& object, std::string_view key);
// Turns every compact byte list inside `value` back into an array of integers.
void expand_byte_arrays(Json& value);
[[nodiscard]] bool contains_byte_array(const Json& value);

// `string "abc"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
[[nodiscard]] std::string describe_json_value(const Json& value);

// "invalid type: <described value>, expected <expected>".
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);

// Scalar readers (expected parts as the reader words them: "a string", "a boolean", "u16", "u32", "u64", "i64",
// "f64", "a sequence").
[[nodiscard]] Result<std::string> read_string(const Json& v);
[[nodiscard]] Result<bool> read_bool(const Json& v);
[[nodiscard]] Result<std::uint8_t> read_unsigned_byte(const Json& v);  // u8
[[nodiscard]] Result<std::uint16_t> read_u16(const Json& v);
[[nodiscard]] Result<std::uint32_t> read_u32(const Json& v);
[[nodiscard]] Result<std::uint64_t> read_u64(const Json& v);
[[nodiscard]] Result<std::int64_t> read_i64(const Json& v);
[[nodiscard]] Result<double> read_f64(const Json& v);
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Json& v);
// One of the listed strings: "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" for one).
[[nodiscard]] Result<std::string> read_enum(const Json& v, std::span<const std::string_view> variants);

// Reads the fields of one record, in declaration order.
class FieldReader {
 public:
  // `record_name` is used in "invalid type: …, expected struct Name" and the array-length error;
  // `field_count` is the number of fields of the record (array form must have exactly that many...
  // fewer is "invalid length N, expected struct Name with M elements").
  [[nodiscard]] static Result<FieldReader> open(const Json& value, std::string_view record_name,
                                                std::size_t field_count);

  // The next field's value: nullptr when absent (object form) — callers of required fields use `required`.
  [[nodiscard]] Result<const Json*> next(std::string_view key);
  // The next field, required: "missing field `key`" when absent.
  [[nodiscard]] Result<const Json*> required(std::string_view key);

  [[nodiscard]] Result<std::string> text(std::string_view key);
  [[nodiscard]] Result<std::optional<std::string>> opt_text(std::string_view key);  // null/absent = none
  [[nodiscard]] Result<bool> boolean(std::string_view key);
  [[nodiscard]] Result<std::optional<bool>> opt_boolean(std::string_view key);
  [[nodiscard]] Result<std::int64_t> i64(std::string_view key);
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_i64(std::string_view key);
  [[nodiscard]] Result<std::uint64_t> u64(std::string_view key);
  [[nodiscard]] Result<std::optional<std::uint64_t>> opt_u64(std::string_view key);
  [[nodiscard]] Result<std::uint32_t> u32(std::string_view key);
  [[nodiscard]] Result<std::uint16_t> u16(std::string_view key);
  [[nodiscard]] Result<double> f64(std::string_view key);
  [[nodiscard]] Result<std::vector<std::string>> text_list(std::string_view key);
  [[nodiscard]] Result<Json> any(std::string_view key);  // absent = null

  template <class T, class Reader>
  [[nodiscard]] Result<T> record(std::string_view key, Reader&& reader) {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    return reader(**v);
  }
  template <class T, class Reader>
  [[nodiscard]] Result<std::optional<T>> opt_record(std::string_view key, Reader&& reader) {
    auto v = next(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = reader(**v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

 private:
  FieldReader(const Json* value, std::string record_name, std::size_t field_count)
      : value_(value), record_name_(std::move(record_name)), field_count_(field_count) {}
  const Json* value_;
  std::string record_name_;
  std::size_t field_count_;
  std::size_t index_ = 0;
};

}  // namespace tevra
