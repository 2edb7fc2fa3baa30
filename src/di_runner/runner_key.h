#pragma once
// Runner keys in the OS credential store: service "app.tevra.di-runner", user "runner-key:" + D.I. id.
#include <string_view>

#include "util/result.h"

namespace tevra {

inline constexpr std::string_view kDiRunnerKeyService = "app.tevra.di-runner";
inline constexpr const char* kDiIdNotUuid = "The D.I. id must be a UUID.";
inline constexpr const char* kRunIdNotUuid = "The run id must be a UUID.";
inline constexpr const char* kNotARunnerKey = "That isn't a runner key.";

// Stores the trimmed key (1 to 200 bytes, no white space or control character).
[[nodiscard]] Status set_runner_key(std::string_view di_id, std::string_view key);
[[nodiscard]] Result<bool> has_runner_key(std::string_view di_id);
// A missing entry is no error.
[[nodiscard]] Status forget_runner_key(std::string_view di_id);

}  // namespace tevra
