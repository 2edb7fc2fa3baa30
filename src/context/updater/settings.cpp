/*
 * Collects the updater's start-up settings from build constants, package information and the
 * environment, and expands endpoint templates. The placeholders stay in the stored endpoints;
 * fill_endpoint works on a copy for each feed request.
 */
#include "context/updater/settings.h"

#include <sstream>

#include "build_config.h"
#include "context/app_context.h"
#include "shared/config.h"

#ifndef TEVRA_BUILTIN_UPDATER_PUBKEY
#define TEVRA_BUILTIN_UPDATER_PUBKEY ""
#endif

namespace tevra::updater {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that itself contains the placeholder
  // can't make the loop run forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  // The same whitespace-separated list the web-bundle host reads its channel from.
  std::istringstream endpoints{std::string(TEVRA_BUILTIN_UPDATER_ENDPOINTS)};
  for (std::string e; endpoints >> e;) s.endpoints.push_back(e);
  s.pubkey = TEVRA_BUILTIN_UPDATER_PUBKEY;
  s.current_version = context::package_info().version.text();
  if (auto appimage = env_var("APPIMAGE"); appimage && !appimage->empty()) s.appimage = *appimage;
  return s;
}

// With the default target and arch and version 1.2.0, /{{target}}-{{arch}}/{{current_version}}
// becomes /linux-x86_64/1.2.0.
std::string fill_endpoint(std::string_view endpoint, const UpdaterSettings& settings) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", settings.target);
  replace_all(url, "{{arch}}", settings.arch);
  replace_all(url, "{{current_version}}", settings.current_version);
  return url;
}

}  // namespace tevra::updater
