#pragma once
// JSON values of answers, arguments and stored records. Key order is kept as written.
#include <nlohmann/json.hpp>

#include <string>

namespace tevra {

using Json = nlohmann::ordered_json;

// Compact JSON text. Invalid UTF-8 inside strings is replaced (U+FFFD) instead of failing.
[[nodiscard]] std::string json_text(const Json& value);

}  // namespace tevra
