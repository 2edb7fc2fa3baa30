/*
 * Turns a JSON value into text, leaving non-ASCII characters unescaped.
 */
#include "util/json.h"

namespace tevra {

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tevra
