// libFuzzer target for unpacking web-bundle archives (libzip): entries are
// written below a private folder, unsafe names and links refused.
// Built and run by scripts/run-fuzz.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bundle/install.h"

using namespace tevra::bundle;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "tevra-zip-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    });
    return fs::path(tmpl);
  }();
  InstallInput in;
  in.ota_root = root / "ota";
  in.manifest.build = 7;
  in.manifest_text = "{}";
  in.signature_text = "";
  in.archive = std::string_view(reinterpret_cast<const char*>(data), size);
  (void)install_bundle_zip(in);
  // Nothing may land outside the bundle folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.path().filename() != "ota") std::abort();
  fs::remove_all(in.ota_root, ec);
  return 0;
}
