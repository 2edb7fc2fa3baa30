/*
 * Decides which UI build is served and keeps that choice in step with the state on disk. The
 * one-time setup reconciles the saved state with the build folders; after that activate_build
 * switches to a pending build, acknowledge_build confirms it, and a timer rolls it back if no
 * acknowledgement came. The serving state is shared under one mutex: slow work runs on a copy, and
 * the result is applied only if the live state still equals that copy. An unset ota_root means
 * that only the built-in UI is used, and the other steps then do nothing.
 */
#include "bundle/host.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <system_error>

#include "shared/runtime.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/log.h"

namespace tevra::bundle {

namespace fs = std::filesystem;

// The first endpoint naming a known channel wins. The name must be followed by a slash:
// /desktop/staging/x gives Staging, while /desktop/staging is passed over.
std::optional<Channel> channel_from_endpoints(const std::vector<std::string>& endpoints) {
  constexpr std::string_view kMarker = "/desktop/";
  for (const auto& e : endpoints) {
    auto at = e.find(kMarker);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(e).substr(at + kMarker.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view candidate = rest.substr(0, slash);
    if (candidate == "staging") return Channel::Staging;
    if (candidate == "production") return Channel::Production;
  }
  return std::nullopt;
}

BundleHost::BundleHost(BundleHostConfig config, Runtime& runtime) : config_(std::move(config)), runtime_(runtime) {}

std::optional<PublicKey> BundleHost::key_for(Channel channel) const {
  return channel == Channel::Staging ? config_.staging_key : config_.production_key;
}

CheckContext BundleHost::check_context() const {
  return CheckContext{setup_.ota_root.value_or(fs::path()), setup_.channel, setup_.builtin_build,
                      key_for(setup_.channel)};
}

// Callers that arrive during the first run block until it ends, so this may wait on disk work.
// run_setup must not call setup() itself, since that would re-enter the same call_once.
const BundleSetup& BundleHost::setup() {
  std::call_once(once_, [this] {
    run_setup();
    done_.store(true);
  });
  return setup_;
}

BundleServing BundleHost::serving_copy() {
  std::lock_guard lock(serving_mutex_);
  return serving_;
}

namespace {

// An unreadable manifest or a repeated build field counts as build 0, so setup continues and any
// higher offer is newer.
std::uint64_t read_builtin_build(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object() || has_duplicate_key(*j, "build")) return 0;
  auto it = j->find("build");
  if (it == j->end()) return 0;
  auto build = read_u64(*it);
  return build ? *build : 0;
}

}  // namespace

void BundleHost::run_setup() {
  setup_.builtin_build = read_builtin_build(config_.builtin_manifest);
  for (const auto& p : config_.builtin_paths) {
    std::string_view s = p;
    while (s.starts_with('/')) s.remove_prefix(1);
    setup_.known_assets.emplace(s);
  }
  auto channel = channel_from_endpoints(config_.endpoints);
  if (!channel) return;
  setup_.channel = *channel;
  if (!config_.data_root) {
    log_line("bundle", "no app data folder, serving the built-in UI: " + config_.data_root_error);
    return;
  }
  const fs::path ota_root = *config_.data_root / "ota" / std::string(channel_name(*channel));
  const BundleState state = load_bundle_state_file(ota_root);
  const BuildSet bad = load_bad_builds_file(ota_root);
  const auto folders = list_build_folders(ota_root);
  // Built by hand because setup_.ota_root is still unset here, so check_context() would carry an
  // empty path.
  CheckContext context{ota_root, *channel, setup_.builtin_build, key_for(*channel)};
  ReconcileOutcome outcome = reconcile_bundle_state(state, bad, folders, context);
  for (const auto& [build, verdict] : outcome.not_served) {
    log_line("bundle", "build " + std::to_string(build) + " not served: " + std::string(verdict_name(verdict)));
  }
  if (outcome.state != state || outcome.bad_builds != bad) {
    // When the reconciled state can't be saved, ota_root stays unset and updates are off for this
    // run. Leaving before the deletions below also keeps folders that the old saved state may
    // still name.
    if (!save_bundle_state(ota_root, outcome.state, outcome.bad_builds)) return;
  }
  std::error_code ec;
  for (auto build : outcome.stale) fs::remove_all(ota_root / std::to_string(build), ec);
  for (fs::directory_iterator it(ota_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".partial")) {
      // A separate error code, so that one folder that can't be removed doesn't end the loop
      // through ec.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  // Set only after reconciling and saving have succeeded, because the other functions take its
  // presence as permission to work on the folder.
  setup_.ota_root = ota_root;
  {
    std::lock_guard lock(serving_mutex_);
    serving_.state = outcome.state;
    serving_.current_site = site_root_for(ota_root, outcome.served);
    serving_.previous_site.reset();
    serving_.bad_builds = outcome.bad_builds;
  }
  if (outcome.watch && outcome.served) spawn_launch_watchdog(shared_from_this(), *outcome.served);
}

void bundle_init_job(const std::shared_ptr<BundleHost>& host) {
  boost::asio::post(host->runtime().blocking(), [host] { (void)host->setup(); });
}

void spawn_launch_watchdog(const std::shared_ptr<BundleHost>& host, std::uint64_t build) {
  auto timer = std::make_shared<boost::asio::steady_timer>(host->runtime().tasks(), host->config().watchdog_delay);
  // The handler holds the timer itself; otherwise the timer would be destroyed on return and the
  // wait cancelled. The rollback writes to disk, so it moves to the blocking pool.
  timer->async_wait([timer, host, build](const boost::system::error_code& ec) {
    if (ec) return;
    boost::asio::post(host->runtime().blocking(), [host, build] { rollback_unacked_build(*host, build); });
  });
}

void reload_main_webview(BundleHost& host) {
  if (host.config().reload) host.config().reload();
}

void rollback_unacked_build(BundleHost& host, std::uint64_t w) {
  if (!host.is_set_up()) return;
  const BundleSetup& setup = host.setup();
  if (!setup.ota_root) return;
  const BundleServing snapshot = host.serving_copy();
  const BundleState& s = snapshot.state;
  // Nothing to undo if the build was acknowledged or replaced while the timer ran.
  if (s.active != w || s.acked.contains(w)) return;
  BuildSet bad = snapshot.bad_builds;
  bad.insert(w);
  std::optional<std::uint64_t> fallback;
  // Falls back only to a build that was acknowledged before and still passes its check. With 42
  // failing and 41 acknowledged, 41 is served again; otherwise the built-in UI is.
  if (s.previous && s.acked.contains(*s.previous) && !check_build(*s.previous, bad, host.check_context())) {
    fallback = s.previous;
  }
  BundleState next{fallback, std::nullopt, s.pending, s.acked, 0};
  {
    std::lock_guard lock(host.serving_mutex());
    BundleServing& live = host.serving_locked();
    // An acknowledgement or switch may have slipped in since the snapshot; the rollback is then
    // dropped, as it was worked out from old state.
    if (live.state != s || live.bad_builds != snapshot.bad_builds) return;
    log_line("bundle", "build " + std::to_string(w) + " never acknowledged; reverting");
    (void)save_bundle_state(*setup.ota_root, next, bad);
    live.current_site = site_root_for(*setup.ota_root, fallback);
    live.previous_site.reset();
    live.state = next;
    live.bad_builds = bad;
  }
  reload_main_webview(host);
}

bool activate_build(const std::shared_ptr<BundleHost>& host) {
  const BundleSetup& setup = host->setup();
  if (!setup.ota_root) return false;
  const BundleServing snapshot = host->serving_copy();
  const BundleState& s = snapshot.state;
  const BuildSet& b = snapshot.bad_builds;
  // There is work only when a build is pending or the active one has been revoked.
  if (!s.pending && !(s.active && b.contains(*s.active))) return false;
  ReconcileOutcome outcome = reconcile_bundle_state(s, b, list_build_folders(*setup.ota_root), host->check_context());
  for (const auto& [build, verdict] : outcome.not_served) {
    log_line("bundle", "build " + std::to_string(build) + " not applied: " + std::string(verdict_name(verdict)));
  }
  // Keeping the served build is not a launch.
  if (outcome.served == s.active) outcome.state.unacked_launches = s.unacked_launches;
  {
    std::lock_guard lock(host->serving_mutex());
    BundleServing& live = host->serving_locked();
    // The reconciling ran without the lock, so its outcome counts only if nothing changed
    // meanwhile.
    if (live.state != s || live.bad_builds != b) return false;
    if (!save_bundle_state(*setup.ota_root, outcome.state, outcome.bad_builds)) return false;
    live.state = outcome.state;
    live.bad_builds = outcome.bad_builds;
    SiteRoot next = site_root_for(*setup.ota_root, outcome.served);
    if (next == live.current_site) return false;
    const SiteRoot old = live.current_site;
    // The site being left is remembered as the previous one, unless it is a build now marked bad.
    if (old.site_dir && live.bad_builds.contains(old.build)) {
      live.previous_site.reset();
    } else {
      live.previous_site = old;
    }
    live.current_site = next;
  }
  if (outcome.watch && outcome.served) spawn_launch_watchdog(host, *outcome.served);
  reload_main_webview(*host);
  return true;
}

// Only the active build can be acknowledged, so a late call from a replaced page changes nothing.
// A failed write is just logged: the acknowledgement still holds in memory and stops this run's
// rollback.
bool acknowledge_build(BundleHost& host, std::uint64_t build) {
  const BundleSetup& setup = host.setup();
  if (!setup.ota_root) return false;
  std::lock_guard lock(host.serving_mutex());
  BundleServing& live = host.serving_locked();
  if (live.state.active != build) return false;
  live.state.acked.insert(build);
  live.state.unacked_launches = 0;
  if (auto r = write_bundle_state(*setup.ota_root, live.state); !r) {
    log_line("bundle", "saving the ack of " + std::to_string(build) + " failed: " + r.error());
  }
  return true;
}

}  // namespace tevra::bundle
