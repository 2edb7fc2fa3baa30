#pragma once
// Diagnostics: one line on standard error with a bracketed area prefix.
// Never pass a secret, token, password, query string or message body.
#include <string_view>

namespace tevra {

// Writes "[area] message\n" to standard error in one write.
void log_line(std::string_view area, std::string_view message);

}  // namespace tevra
