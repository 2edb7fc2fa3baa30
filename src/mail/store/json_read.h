#pragma once
// Reading JSON text kept in the mail database: one parse that also reports a
// known member given twice in one object (the last value would otherwise win).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tevra::json_read {

struct Parsed {
  nlohmann::json value;
  std::string error;  // empty when the text was read
};

// Parses the whole text (white space may follow). `known` names the members
// whose repetition is an error ("duplicate field `x`"); others may repeat.
[[nodiscard]] Parsed parse_checked(std::string_view text, std::initializer_list<std::string_view> known);

// A JSON number written as a whole number that fits a signed 64-bit integer.
[[nodiscard]] std::optional<std::int64_t> as_int64(const nlohmann::json& v);

// Compact JSON with invalid UTF-8 replaced rather than failing.
[[nodiscard]] std::string dump(const nlohmann::json& v);
[[nodiscard]] std::string dump(const nlohmann::ordered_json& v);

}  // namespace tevra::json_read
