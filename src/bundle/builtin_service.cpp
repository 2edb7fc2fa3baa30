/*
 * Hands out the updater endpoints and both verification keys from build-time macros.
 */
#include "bundle/builtin_service.h"

#include "build_config.h"

namespace tevra::bundle {

BuiltinBundleService builtin_bundle_service() {
  return {TEVRA_BUILTIN_UPDATER_ENDPOINTS, TEVRA_BUILTIN_BUNDLE_KEY_STAGING, TEVRA_BUILTIN_BUNDLE_KEY_PRODUCTION};
}

}  // namespace tevra::bundle
