#pragma once
// The bundle service the program trusts: the updater's endpoint addresses (whitespace-separated)
// and the two bundle verification keys, fixed when the program is built. They live in one small
// translation unit so that a test-only build of the program can link its own in their place.
#include <string>

namespace tevra::bundle {

struct BuiltinBundleService {
  std::string endpoints;
  std::string staging_key;
  std::string production_key;
};

[[nodiscard]] BuiltinBundleService builtin_bundle_service();

}  // namespace tevra::bundle
