# The desktop program: GTK 3 + WebKitGTK 4.1 around the core.
pkg_check_modules(TEVRA_GUI_PKGS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
file(GLOB_RECURSE TEVRA_GUI_SOURCES CONFIGURE_DEPENDS src/platform/linux/gui/*.cpp)
add_library(tevra_gui STATIC ${TEVRA_GUI_SOURCES})
target_link_libraries(tevra_gui PUBLIC tevra_core PkgConfig::TEVRA_GUI_PKGS)
add_executable(tevra src/main.cpp)
target_link_libraries(tevra PRIVATE tevra_gui)
