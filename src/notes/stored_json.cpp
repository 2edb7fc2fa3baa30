#include "notes/stored_json.h"

#include <algorithm>

#include "util/json_read.h"

namespace tevra {

std::string with_stored_position(std::string_view message, const Json& value) {
  return stored_value_error(json_text(value), message);
}

Json canonical_json(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it.key().starts_with('\x01')) keys.push_back(it.key());  // the reader's duplicate marker
    }
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = canonical_json(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(canonical_json(e));
    return out;
  }
  return value;
}

}  // namespace tevra
