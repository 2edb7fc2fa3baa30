#pragma once
// Which build to serve: the checks of one build and the reconciliation of the saved state with
// the build folders on disk (at start-up and at activation).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "bundle/install.h"
#include "bundle/state.h"

namespace tevra::bundle {

struct CheckContext {
  std::filesystem::path ota_root;
  Channel channel = Channel::Production;
  std::uint64_t builtin_build = 0;
  std::optional<PublicKey> key;
};

// None when the build is usable, else why not.
[[nodiscard]] std::optional<BundleVerdict> check_build(std::uint64_t build, const BuildSet& bad,
                                                       const CheckContext& context);

struct ReconcileOutcome {
  std::optional<std::uint64_t> served;
  BundleState state;
  BuildSet bad_builds;
  std::vector<std::pair<std::uint64_t, BundleVerdict>> not_served;
  std::vector<std::uint64_t> stale;
  bool watch = false;
};

[[nodiscard]] ReconcileOutcome reconcile_bundle_state(const BundleState& old_state, const BuildSet& old_bad,
                                                      const std::vector<std::uint64_t>& folders,
                                                      const CheckContext& context);

}  // namespace tevra::bundle
