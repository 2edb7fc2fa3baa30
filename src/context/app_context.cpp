/*
 * Gathers the compiled-in constants, access table, icon and assets into one context, refusing
 * assets that lack the start page.
 */
#include "context/app_context.h"

#include <stdexcept>

namespace tevra::context {

const PackageInfo& package_info() {
  // Built on the first call and shared afterwards; the language makes this initialisation happen
  // once even with several threads.
  static const PackageInfo info;
  return info;
}

AppContext build_app_context(const BuiltinAssets& assets) {
  AppContext ctx;
  // Only the address is kept, so the assets must outlive the context.
  ctx.assets = &assets;
  ctx.access = &command_access_table();
  ctx.package = package_info();
  ctx.default_window_icon_png = window_icon_png();
  bool has_index = false;
  // The key must match exactly, leading slash included, as the keys from normalize_asset_key do.
  for (const auto& e : assets.entries) has_index = has_index || e.key == "/index.html";
  if (!has_index) throw std::runtime_error("the built-in assets have no /index.html");
  return ctx;
}

}  // namespace tevra::context
