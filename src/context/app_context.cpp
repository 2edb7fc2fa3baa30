#include "context/app_context.h"

#include <stdexcept>

namespace tevra::context {

AppContext build_app_context(const BuiltinAssets& assets) {
  AppContext ctx;
  ctx.assets = &assets;
  ctx.access = &command_access_table();
  bool has_index = false;
  for (const auto& e : assets.entries) has_index = has_index || e.key == "/index.html";
  if (!has_index) throw std::runtime_error("the built-in assets have no /index.html");
  return ctx;
}

}  // namespace tevra::context
