// libFuzzer target for the update service's answer (a release or a feed of platforms) and the
// version texts in it. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/semver.h"
#include "context/updater/release.h"

using namespace tevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = updater::parse_release(text, "linux-x86_64")) {
    (void)updater::url_file_name(r->url);
    (void)r->version.text();
  }
  (void)updater::url_file_name(text);
  static const auto current = context::parse_semver("1.10.0");
  if (auto v = context::parse_semver(text)) {
    (void)v->text();
    if (current) (void)context::compare_semver(*v, *current);
  }
  return 0;
}
