# The program's own window icon: src/context/window_icon.png becomes a byte array in a generated
# source (rewritten only when the picture changes, so compiler caches stay honest).
set(TEVRA_WINDOW_ICON ${CMAKE_SOURCE_DIR}/src/context/window_icon.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TEVRA_WINDOW_ICON})
file(READ ${TEVRA_WINDOW_ICON} TEVRA_WINDOW_ICON_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," TEVRA_WINDOW_ICON_BYTES "${TEVRA_WINDOW_ICON_HEX}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/window_icon.cpp CONTENT [[
// Generated from src/context/window_icon.png.
#include "context/app_context.h"

namespace tevra::context {
namespace {
const unsigned char kWindowIconPng[] = {@TEVRA_WINDOW_ICON_BYTES@};
}  // namespace

std::string_view window_icon_png() {
  return {reinterpret_cast<const char*>(kWindowIconPng), sizeof kWindowIconPng};
}

}  // namespace tevra::context
]] @ONLY)
target_sources(tevra_core PRIVATE ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
