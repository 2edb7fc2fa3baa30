# Every library the core links, gathered behind one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(TEVRA_PKGS REQUIRED IMPORTED_TARGET
  openssl libcurl fmt icu-uc icu-i18n libidn2 libpsl gmime-3.0 gumbo libxml-2.0
  libzip libbrotlidec libsodium libsecret-1 x11)

add_library(tevra_deps INTERFACE)
target_link_libraries(tevra_deps INTERFACE
  Boost::headers nlohmann_json::nlohmann_json PkgConfig::TEVRA_PKGS Threads::Threads ${CMAKE_DL_LIBS})
