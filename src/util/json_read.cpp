/*
 * Turns JSON values into typed C++ values, or into an error text when the kind or range does not
 * fit. Free functions read one value each, while FieldReader walks the fields of a record and
 * hands each found value to one of them. The reader keeps a position that moves with every field
 * read, so fields must be read in declaration order for the array form to line up. It holds only a
 * pointer to the record, which must outlive it.
 */
#include "util/json_read.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tevra {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // Signed and unsigned integers share one wording, so an error does not reveal how the number
    // is stored.
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Whole numbers keep a decimal point, so 1.0 does not read like the integer 1.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("floating point `{:.1f}`", d);
      // Fractions, infinities, NaN and magnitudes from 1e16 up take the default format, which
      // avoids printing long runs of digits for huge values.
      return fmt::format("floating point `{}`", d);
    }
    // Dumping the string as JSON adds the quotes and escapes inner quotes and line breaks, so the
    // text stays on one line.
    case Json::value_t::string: return fmt::format("string {}", Json(v.get_ref<const std::string&>()).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
// T sets the upper limit and name is only the expected part of the error. For uint16_t, 65535
// passes and 65536 is an invalid value.
template <class T>
Result<T> read_unsigned(const Json& v, std::string_view name) {
  // This test must come first: is_number_integer is also true for unsigned numbers, and reading a
  // large one as int64_t would turn it negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    // A non-negative value built as a signed number (not from text) is still in range.
    const auto n = v.get<std::int64_t>();
    // The sign is checked before the cast because -1 would become 18446744073709551615 and pass
    // the u64 limit.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  // Floats end here even when whole: 1.0 gives an invalid type error, not the integer 1.
  return fail(invalid_type(v, name));
}
}  // namespace

Result<std::uint8_t> read_unsigned_byte(const Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> read_u16(const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Result<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // The limit is cast to unsigned so both sides compare as uint64_t; 9223372036854775807 passes
    // and one more fails.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    }
    return static_cast<std::int64_t>(n);
  }
  return fail(invalid_type(v, "i64"));
}

// Integers are accepted too and converted, so 5 reads as 5.0; beyond 2^53 the result may be
// rounded.
Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first element that is not a string ends the whole read with its error, which does not tell
  // the element's position.
  for (const auto& e : v) out.push_back(TRY(read_string(e)));
  return out;
}

Result<std::string> read_enum(const Json& v, std::span<const std::string_view> variants) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (auto variant : variants) {
    // The match is exact, including letter case.
    if (s == variant) return s;
  }
  std::string expected;
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", s, expected));
}

Result<FieldReader> FieldReader::open(const Json& value, std::string_view record_name, std::size_t field_count) {
  if (value.is_array()) {
    // Only too many elements are refused here. With three fields, four elements fail at once, but
    // two pass, and the gap shows only when the third field is read: an optional one counts as
    // absent, a required one fails.
    if (value.size() > field_count) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
  } else if (!value.is_object()) {
    return fail(invalid_type(value, fmt::format("struct {}", record_name)));
  }
  return FieldReader(&value, std::string(record_name), field_count);
}

Result<const Json*> FieldReader::next(std::string_view key) {
  // The position advances in object form and for absent fields as well, so skipping a call or
  // repeating one would shift all later fields of an array record.
  const std::size_t index = index_++;
  if (value_->is_array()) {
    if (index >= value_->size()) return static_cast<const Json*>(nullptr);
    return &(*value_)[index];
  }
  auto it = value_->find(key);
  if (it == value_->end()) return static_cast<const Json*>(nullptr);
  // Only keys that are actually read are checked for duplicates; a repeated unknown key goes
  // unnoticed.
  if (has_duplicate_key(*value_, key)) return fail(fmt::format("duplicate field `{}`", key));
  return &*it;
}

// Only absence is an error here. An explicit null is returned like any other value, and the typed
// reader then rejects it, as in "invalid type: null, expected a string".
Result<const Json*> FieldReader::required(std::string_view key) {
  const std::size_t index = index_;
  const Json* v = TRY(next(key));
  if (v == nullptr) {
    if (value_->is_array()) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value_->size(), record_name_,
                              field_count_));
    }
    (void)index;
    return fail(fmt::format("missing field `{}`", key));
  }
  return v;
}

// The dereference is sound because required never succeeds with nullptr, and TRY returns its error
// first.
Result<std::string> FieldReader::text(std::string_view key) { return read_string(*TRY(required(key))); }

Result<std::optional<std::string>> FieldReader::opt_text(std::string_view key) {
  const Json* v = TRY(next(key));
  // The nullptr test must precede is_null, which needs a value to look at. A present value of the
  // wrong kind is still an error, not none.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(read_string(*v)));
}

Result<bool> FieldReader::boolean(std::string_view key) { return read_bool(*TRY(required(key))); }

Result<std::optional<bool>> FieldReader::opt_boolean(std::string_view key) {
  const Json* v = TRY(next(key));
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  return std::optional<bool>(TRY(read_bool(*v)));
}

Result<std::int64_t> FieldReader::i64(std::string_view key) { return read_i64(*TRY(required(key))); }

Result<std::optional<std::int64_t>> FieldReader::opt_i64(std::string_view key) {
  const Json* v = TRY(next(key));
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(read_i64(*v)));
}

Result<std::uint64_t> FieldReader::u64(std::string_view key) { return read_u64(*TRY(required(key))); }

Result<std::optional<std::uint64_t>> FieldReader::opt_u64(std::string_view key) {
  const Json* v = TRY(next(key));
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(TRY(read_u64(*v)));
}

Result<std::uint32_t> FieldReader::u32(std::string_view key) { return read_u32(*TRY(required(key))); }
Result<std::uint16_t> FieldReader::u16(std::string_view key) { return read_u16(*TRY(required(key))); }
Result<double> FieldReader::f64(std::string_view key) { return read_f64(*TRY(required(key))); }
Result<std::vector<std::string>> FieldReader::text_list(std::string_view key) {
  return read_string_list(*TRY(required(key)));
}

// Returns a copy, so the result does not depend on the record's lifetime. Callers cannot tell an
// absent field from an explicit null, but a duplicate key still fails.
Result<Json> FieldReader::any(std::string_view key) {
  const Json* v = TRY(next(key));
  if (v == nullptr) return Json(nullptr);
  return *v;
}

}  // namespace tevra
