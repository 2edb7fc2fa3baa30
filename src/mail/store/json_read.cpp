/*
 * Wraps the JSON library so that bad input comes back as a value: parse failures as error text,
 * unsuitable numbers as an empty optional, and broken UTF-8 as replacement characters when
 * dumping.
 */
#include "mail/store/json_read.h"

#include <algorithm>
#include <set>
#include <vector>

namespace tevra::json_read {

Parsed parse_checked(std::string_view text, std::initializer_list<std::string_view> known) {
  Parsed out;
  // One set per open object, pushed and popped as objects start and end, so a key counts as
  // repeated only within its own object. `[{"name":1},{"name":2}]` passes, while
  // `{"name":1,"name":2}` is a duplicate.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto cb = [&](int /*depth*/, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      seen.emplace_back();
    } else if (ev == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (ev == E::key && !seen.empty() && duplicate.empty()) {
      const std::string& k = parsed.get_ref<const std::string&>();
      if (std::find(known.begin(), known.end(), k) != known.end() && !seen.back().insert(k).second) {
        duplicate = k;
      }
    }
    // Returning false would make the parser discard the value; the callback only watches.
    return true;
  };
  out.value = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  // A syntax error takes precedence over a duplicate noticed before it.
  if (out.value.is_discarded()) {
    out.error = "invalid JSON";
  } else if (!duplicate.empty()) {
    out.error = "duplicate field `" + duplicate + "`";
  }
  return out;
}

std::optional<std::int64_t> as_int64(const nlohmann::json& v) {
  if (v.is_number_integer() && v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775808 fits the unsigned type but would turn negative in the cast, so it gives
    // no value.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;  // floats (1.5, 1e3) and everything else
}

std::string dump(const nlohmann::json& v) {
  // Compact output; the `replace` handler substitutes invalid UTF-8, where the default would
  // throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tevra::json_read
