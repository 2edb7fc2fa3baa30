#pragma once
// The compiled-in application context: configuration, the main window's settings, the command
// access table and the built-in assets. Built once at start-up and read-only afterwards.
#include <string>
#include <string_view>

#include "context/assets.h"
#include "context/command_access.h"
#include "context/semver.h"

namespace tevra::context {

struct WindowSettings {
  std::string label = "main";
  std::string url = "tevra://localhost/index.html";
  std::string title = "Tevra";
  double width = 1280;
  double height = 840;
  bool visible = false;  // the page shows the window itself
  bool resizable = true;
  bool decorations = true;
  // #0B0B0B, painted before the page has drawn.
  unsigned char background_red = 11, background_green = 11, background_blue = 11, background_alpha = 255;
};

struct AppConfig {
  std::string product_name = "Tevra";
  std::string version = "1.10.0";
  std::string identifier = "com.tevra.desktop";
  WindowSettings main_window;
};

struct PackageInfo {
  std::string name = "Tevra";
  SemVer version{1, 10, 0, {}, {}};
  std::string authors;
  std::string description;
  std::string crate_name = "tevra";
};

// The package information of this build.
[[nodiscard]] const PackageInfo& package_info();

// The program's own icon: an embedded PNG, decoded by the window layer (which drops it when
// decoding fails; the program then runs without a default window icon).
[[nodiscard]] std::string_view window_icon_png();

struct AppContext {
  AppConfig config;
  const BuiltinAssets* assets = nullptr;
  const CommandAccessTable* access = nullptr;
  PackageInfo package;
  std::string_view default_window_icon_png;
};

// Builds the context from the compiled-in constants; throws only on a broken build (the caller
// runs it on a thread of its own and turns that into exit code 101).
[[nodiscard]] AppContext build_app_context(const BuiltinAssets& assets);

}  // namespace tevra::context
