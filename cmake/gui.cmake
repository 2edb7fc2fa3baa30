# The desktop program: GTK 3 + WebKitGTK 4.1 around the core.
pkg_check_modules(TEVRA_GUI_PKGS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
file(GLOB_RECURSE TEVRA_GUI_SOURCES CONFIGURE_DEPENDS src/platform/linux/gui/*.cpp)
add_library(tevra_gui STATIC ${TEVRA_GUI_SOURCES})
target_link_libraries(tevra_gui PUBLIC tevra_core PkgConfig::TEVRA_GUI_PKGS)
add_executable(tevra src/main.cpp)
target_link_libraries(tevra PRIVATE tevra_gui)
tevra_program(tevra)

# A test-only build of the program for the end-to-end tests: the same program with the
# bundle-service values of tests/e2e/program (a loopback service, a key made once for this build
# folder) and file dialogs answered from a script. Its objects come before the libraries, so the
# program's own values are not linked in. Never installed or shipped.
set(TEVRA_E2E_KEY_DIR ${CMAKE_BINARY_DIR}/e2e)
add_custom_command(
  OUTPUT ${TEVRA_E2E_KEY_DIR}/e2e_bundle_key.h ${TEVRA_E2E_KEY_DIR}/bundle-test-key.secret
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TEVRA_E2E_KEY_DIR}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/bundle_peer.py make-key ${TEVRA_E2E_KEY_DIR}
  COMMENT "Signing key of the test bundle service")
add_executable(tevra-e2e-bundles src/main.cpp tests/e2e/program/builtin_service.cpp tests/e2e/program/dialog_answers.cpp
  ${TEVRA_E2E_KEY_DIR}/e2e_bundle_key.h)
target_include_directories(tevra-e2e-bundles PRIVATE ${TEVRA_E2E_KEY_DIR})
target_link_libraries(tevra-e2e-bundles PRIVATE tevra_gui)
tevra_program(tevra-e2e-bundles)

# A test-only build of the program for the end-to-end tests that check the page with a script of
# their own (tests/e2e/program/page_script.cpp). Never installed or shipped.
add_executable(tevra-e2e src/main.cpp tests/e2e/program/page_script.cpp)
target_link_libraries(tevra-e2e PRIVATE tevra_gui)
tevra_program(tevra-e2e)
