# The built-in asset table: ui/dist (made by scripts/build-ui) compressed into one blob that a
# generated source embeds with .incbin. Without a web build the small page in ui/fallback stands in.
find_program(TEVRA_BROTLI brotli REQUIRED)
set(TEVRA_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist)
if(NOT EXISTS ${TEVRA_UI_DIST}/index.html)
  message(STATUS "ui/dist missing: built-in assets come from ui/fallback (scripts/build-ui makes ui/dist)")
  set(TEVRA_UI_DIST ${CMAKE_SOURCE_DIR}/ui/fallback)
endif()
file(GLOB_RECURSE TEVRA_UI_FILES CONFIGURE_DEPENDS ${TEVRA_UI_DIST}/*)
set(TEVRA_ASSETS_OUT ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${TEVRA_ASSETS_OUT}/builtin_assets.cpp ${TEVRA_ASSETS_OUT}/builtin_assets.bin ${TEVRA_ASSETS_OUT}/builtin_assets.source
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/gen-assets ${TEVRA_UI_DIST} ${TEVRA_ASSETS_OUT}
  DEPENDS ${TEVRA_UI_FILES} ${CMAKE_SOURCE_DIR}/scripts/gen-assets
  COMMENT "Built-in web assets from ${TEVRA_UI_DIST}")
set_source_files_properties(${TEVRA_ASSETS_OUT}/builtin_assets.cpp PROPERTIES
  OBJECT_DEPENDS ${TEVRA_ASSETS_OUT}/builtin_assets.bin)
target_sources(tevra_core PRIVATE ${TEVRA_ASSETS_OUT}/builtin_assets.cpp)
