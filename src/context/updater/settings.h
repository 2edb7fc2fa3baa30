#pragma once
// What the application updater works with: the release-feed endpoints, the update-signing key,
// the platform it asks for, the running version, the request headers set up at start-up, and the
// AppImage it may replace.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/http_client.h"

namespace tevra::updater {

struct UpdaterSettings {
  // Tried in order; each may hold {{target}}, {{arch}} and {{current_version}}.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file (its comment line and key line).
  std::string pubkey;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;
  // Sent with every feed and download request ("Tevra-Install-Id").
  http::Pairs headers;
  // The AppImage the program runs from; none when it was not started from one.
  std::optional<std::filesystem::path> appimage;
  // CA bundle for the update servers (tests); none: the system's.
  std::optional<std::string> ca_file;
  std::uint64_t max_download_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
};

// The compiled-in endpoints and key, the package version, and $APPIMAGE.
[[nodiscard]] UpdaterSettings default_updater_settings();

// The endpoint with its placeholders filled.
[[nodiscard]] std::string fill_endpoint(std::string_view endpoint, const UpdaterSettings& settings);

}  // namespace tevra::updater
