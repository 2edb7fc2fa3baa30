/*
 * Decides which downloaded build to serve and returns the state to save next.
 * reconcile_bundle_state works on copies of the old state: it drops an active build that ran out
 * of launches, tries the pending one, rechecks the winner and otherwise falls back to the previous
 * build. check_build is the gate for each candidate and sees the bad set as updated so far.
 */
#include "bundle/reconcile.h"

#include <algorithm>

namespace tevra::bundle {

std::optional<BundleVerdict> check_build(std::uint64_t build, const BuildSet& bad, const CheckContext& context) {
  if (bad.contains(build)) return BundleVerdict::MarkedBad;
  auto staged = verify_staged_build(context.ota_root, build, context.channel, context.key);
  if (auto* v = std::get_if<BundleVerdict>(&staged)) return *v;
  // Equal is not enough: with a built-in build of 40, 40 gives NotNewer and 41 gets past this
  // test.
  if (build <= context.builtin_build) return BundleVerdict::NotNewer;
  if (std::get<StagedBuild>(staged).min_native_api > NATIVE_API_LEVEL) return BundleVerdict::NeedsNewerNative;
  return std::nullopt;
}

ReconcileOutcome reconcile_bundle_state(const BundleState& old, const BuildSet& old_bad,
                                        const std::vector<std::uint64_t>& folders, const CheckContext& context) {
  ReconcileOutcome out;
  BuildSet bad = old_bad;
  std::uint32_t count = old.unacked_launches;
  std::optional<std::uint64_t> active = old.active;
  std::optional<std::uint64_t> previous = old.previous;
  bool kept = false;
  bool watch = false;

  // 1. The active build survives two unacknowledged launches at most.
  if (old.active) {
    const std::uint64_t v = *old.active;
    if (old.acked.contains(v) || count < 2) {
      kept = true;
    } else {
      bad.insert(v);
      out.not_served.emplace_back(v, BundleVerdict::Unacknowledged);
      active.reset();
    }
  }

  // 2. A pending build is promoted when usable and newer than a kept active build.
  if (old.pending) {
    const std::uint64_t p = *old.pending;
    auto r = check_build(p, bad, context);
    if (!r && kept && p <= *old.active) r = BundleVerdict::NotNewer;
    if (!r) {
      // The replaced build becomes the fallback only if it is acknowledged and still usable;
      // otherwise the older previous build stays.
      if (kept && old.acked.contains(*old.active) && !check_build(*old.active, bad, context)) previous = old.active;
      active = p;
      // The old count belonged to the replaced build and would cut short the new one's trial.
      count = 0;
    } else {
      out.not_served.emplace_back(p, *r);
    }
  }

  // 3. The build to serve must itself be usable; 4. else fall back to an acknowledged previous one.
  bool settled = false;
  if (active) {
    if (auto r = check_build(*active, bad, context); !r) {
      watch = !old.acked.contains(*active);
      settled = true;
    } else {
      out.not_served.emplace_back(*active, *r);
      active.reset();
    }
  }
  if (!settled) {
    watch = false;
    if (previous && old.acked.contains(*previous)) {
      if (auto r = check_build(*previous, bad, context); !r) {
        active = previous;
        previous.reset();
      } else {
        out.not_served.emplace_back(*previous, *r);
        previous.reset();
      }
    } else {
      previous.reset();
    }
  }

  out.served = active;
  out.state.active = active;
  out.state.previous = previous;
  out.state.pending.reset();
  for (auto b : old.acked) {
    if (b == active || b == previous) out.state.acked.insert(b);
  }
  // A watched build goes from 0 to 1 to 2, and at 2 the next run marks it bad if it is still
  // unacknowledged.
  out.state.unacked_launches = watch ? count + 1 : 0;
  out.bad_builds = std::move(bad);
  for (auto f : folders) {
    // When nothing is served, previous is empty too, so each listed folder is stale.
    if (f != active && f != previous) out.stale.push_back(f);
  }
  // list_build_folders can give a number twice, as for "7" and "007"; unique needs sorted input to
  // drop it.
  std::sort(out.stale.begin(), out.stale.end());
  out.stale.erase(std::unique(out.stale.begin(), out.stale.end()), out.stale.end());
  out.watch = watch;
  return out;
}

}  // namespace tevra::bundle
