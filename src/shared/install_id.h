#pragma once
// The install id: a random id kept in the data root that names this installation to the
// update and bundle services.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra {

inline constexpr std::string_view kInstallIdFileName = "install-id";

// 8 to 64 bytes of ASCII letters, digits and "-".
[[nodiscard]] bool is_valid_install_id(std::string_view text);

// Reads "install-id" under `data_root`; when it is missing or not a valid id, writes a fresh
// UUID there (0600, through a temporary file) and answers it. Never fails: when the file can't be
// written the fresh id is answered all the same.
[[nodiscard]] Result<std::string> load_or_create_install_id(const std::filesystem::path& data_root);

}  // namespace tevra
