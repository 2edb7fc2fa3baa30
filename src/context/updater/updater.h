#pragma once
// The application updater, a managed state: it asks the release feed for a newer version, keeps
// each offered update under a resource id for the page, downloads one beside the running
// AppImage with progress events, verifies its minisign signature and puts it in place.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/updater/release.h"
#include "context/updater/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {
class AppHandle;
}

namespace tevra::updater {

// Download progress as the page's channel gets it:
//   {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":n}},
//   {"event":"Finished"}.
using ProgressSink = std::function<void(const Json& event)>;

class AppUpdater {
 public:
  explicit AppUpdater(UpdaterSettings settings);
  ~AppUpdater();  // removes downloads that were never installed
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

  // Null when the feed offers nothing newer; else the update's metadata
  // {rid, currentVersion, version, date, body, rawJson}.
  [[nodiscard]] Result<Json> check();
  // Downloads and verifies the update `rid`; it is then ready to install.
  [[nodiscard]] Status download(std::uint64_t rid, const ProgressSink& progress);
  // Puts the downloaded update `rid` in place of the running AppImage. The caller restarts.
  [[nodiscard]] Status install(std::uint64_t rid);

 private:
  struct Pending {
    Release release;
    std::optional<std::string> staged;  // verified download beside the AppImage
  };
  [[nodiscard]] Result<std::optional<Release>> fetch_release() const;

  UpdaterSettings settings_;
  std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_rid_ = 1;
  // One download or install at a time.
  std::atomic<bool> busy_{false};
};

// Builds the program's updater with the "Tevra-Install-Id" header and registers it on `app`.
[[nodiscard]] Status register_app_updater(AppHandle& app, const std::string& install_id);

}  // namespace tevra::updater
