/*
 * Checks that a path names a regular file under the data folder, and copies a file out, with
 * filesystem errors returned as failures.
 */
#include "platform/held_file.h"

#include <system_error>

namespace tevra {

namespace fs = std::filesystem;

Result<fs::path> held_file(const fs::path& data_root, const fs::path& path) {
  std::error_code ec;
  if (!path.is_absolute()) return fail("not_held: not an absolute path");
  const fs::path root = fs::weakly_canonical(data_root, ec);
  if (ec) return fail("not_held: " + ec.message());
  const fs::path real = fs::canonical(path, ec);
  if (ec) return fail("not_held: " + ec.message());
  // Compared by whole components: with root /data, /data-old/x becomes ../data-old/x and is
  // refused, and /data itself becomes ".".
  const fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return fail("not_held: outside the data folder");
  if (!fs::is_regular_file(real, ec)) return fail("not_held: not a file");
  return real;
}

Status copy_held_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("save_failed: " + ec.message());
  return {};
}

}  // namespace tevra
