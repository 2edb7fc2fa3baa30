#pragma once
// The web-bundle host: the update channel, the folder of downloaded builds, and behind one lock
// the saved state, the bad builds and the site folders being served. Set up once, lazily, by
// whichever of the start-up job, a page request or a bundle command comes first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/manifest.h"
#include "bundle/reconcile.h"
#include "bundle/state.h"

namespace tevra {
class AppHandle;
class Runtime;
}  // namespace tevra

namespace tevra::bundle {

// Sets a session-storage mark so the page knows the bundle side reloaded it, then reloads.
inline constexpr std::string_view kReloadScript =
    "try{sessionStorage.setItem('tevra:bundle-reload','1')}catch(e){}window.location.reload()";

struct BundleHostConfig {
  // The application updater's endpoint addresses; the one naming "/desktop/<channel>/" decides
  // the channel and the bundle service's origin.
  std::vector<std::string> endpoints;
  // The data root; none when the application-data folder is unavailable (`data_root_error` says why).
  std::optional<std::filesystem::path> data_root;
  std::string data_root_error;
  // The built-in "bundle-manifest.json" (empty when missing) and every built-in asset path.
  std::string builtin_manifest;
  std::vector<std::string> builtin_paths;
  std::optional<PublicKey> staging_key;
  std::optional<PublicKey> production_key;
  std::chrono::milliseconds watchdog_delay{30'000};
  // Evaluates kReloadScript in the main window's webview; none: no reload.
  std::function<void()> reload;
  // CA file for the bundle service's TLS (tests); none: the system's.
  std::optional<std::string> ca_file;
};

struct BundleServing {
  BundleState state;
  SiteRoot current_site;
  std::optional<SiteRoot> previous_site;
  BuildSet bad_builds;
};

struct BundleSetup {
  Channel channel = Channel::Production;
  std::optional<std::filesystem::path> ota_root;  // none: the built-in UI for the whole run
  std::set<std::string> known_assets;
  std::uint64_t builtin_build = 0;
};

class BundleHost : public std::enable_shared_from_this<BundleHost> {
 public:
  BundleHost(BundleHostConfig config, Runtime& runtime);

  // Runs the one-time set-up, or waits for the run in progress.
  const BundleSetup& setup();
  [[nodiscard]] bool is_set_up() const { return done_.load(); }

  [[nodiscard]] const BundleHostConfig& config() const { return config_; }
  [[nodiscard]] Runtime& runtime() { return runtime_; }
  [[nodiscard]] std::optional<PublicKey> key_for(Channel channel) const;
  // Only after setup() with an OTA root.
  [[nodiscard]] CheckContext check_context() const;

  // Snapshot / replacement of the lock-guarded part.
  [[nodiscard]] BundleServing serving_copy();
  std::mutex& serving_mutex() { return serving_mutex_; }
  BundleServing& serving_locked() { return serving_; }  // with serving_mutex() held

  // Admits one bundle check at a time.
  std::atomic<bool> checking{false};

 private:
  void run_setup();

  BundleHostConfig config_;
  Runtime& runtime_;
  std::once_flag once_;
  std::atomic<bool> done_{false};
  BundleSetup setup_;
  std::mutex serving_mutex_;
  BundleServing serving_;
};

// The channel named by the endpoints: the text between "/desktop/" and the next "/".
[[nodiscard]] std::optional<Channel> channel_from_endpoints(const std::vector<std::string>& endpoints);

// Starts the set-up on the blocking pool without waiting for it.
void bundle_init_job(const std::shared_ptr<BundleHost>& host);

// After the configured delay, rolls `build` back unless it was acknowledged or replaced.
void spawn_launch_watchdog(const std::shared_ptr<BundleHost>& host, std::uint64_t build);
void rollback_unacked_build(BundleHost& host, std::uint64_t build);
void reload_main_webview(BundleHost& host);

// Activation: reconciles the pending build (or drops a revoked active one), saves, switches the
// served site, starts a watchdog for an unacknowledged build and reloads. True when the site changed.
[[nodiscard]] bool activate_build(const std::shared_ptr<BundleHost>& host);
// True when `build` is the active build and is now acknowledged.
[[nodiscard]] bool acknowledge_build(BundleHost& host, std::uint64_t build);

// The program's own configuration: compiled-in endpoints and keys, the built-in assets, the data
// root of `app`. The shell fills `reload` with the main webview's script evaluation.
[[nodiscard]] BundleHostConfig default_bundle_host_config(AppHandle& app);

// Registers the program's `BundleHost` as a managed state of `app` (a second call keeps the first)
// and answers it. `reload` evaluates kReloadScript in the main webview (none: no reload). Start
// its set-up early with bundle_init_job; page requests and bundle commands run it on first use.
std::shared_ptr<BundleHost> register_bundle_host(AppHandle& app, std::function<void()> reload);

}  // namespace tevra::bundle
