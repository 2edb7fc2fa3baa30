// The program's own bundle-host settings. The update service's endpoint addresses and the two
// bundle verification keys are build-time settings; an empty one means no web-bundle updates.
#include <sstream>

#include "bundle/builtin_service.h"
#include "bundle/host.h"
#include "context/assets.h"
#include "ipc/states.h"
#include "platform/app_handle.h"

namespace tevra::bundle {

BundleHostConfig default_bundle_host_config(AppHandle& app) {
  BundleHostConfig config;
  const BuiltinBundleService service = builtin_bundle_service();
  // Whitespace-separated addresses, in the order the updater tries them.
  std::istringstream endpoints{service.endpoints};
  for (std::string e; endpoints >> e;) config.endpoints.push_back(e);
  config.data_root = app.data_root();
  const auto& assets = context::builtin_assets();
  if (auto manifest = context::builtin_asset_get(assets, "/bundle-manifest.json")) {
    config.builtin_manifest.assign(manifest->begin(), manifest->end());
  }
  config.builtin_paths = context::builtin_asset_paths(assets);
  config.staging_key = parse_public_key(service.staging_key);
  config.production_key = parse_public_key(service.production_key);
  return config;
}

std::shared_ptr<BundleHost> register_bundle_host(AppHandle& app, std::function<void()> reload) {
  if (auto existing = app.states().get<BundleHost>()) return existing;
  BundleHostConfig config = default_bundle_host_config(app);
  config.reload = std::move(reload);
  app.states().manage(std::make_shared<BundleHost>(std::move(config), app.runtime()));
  return app.states().get<BundleHost>();
}

}  // namespace tevra::bundle
