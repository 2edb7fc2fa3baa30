#include "shared/install_id.h"

#include <fstream>
#include <sstream>

#include "shared/fs_util.h"
#include "util/ids.h"

namespace tevra {

bool is_valid_install_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> load_or_create_install_id(const std::filesystem::path& data_root) {
  const auto path = data_root / kInstallIdFileName;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      const std::string text = buf.str();
      auto id = trim_ascii(text);
      if (is_valid_install_id(id)) return std::string(id);
    }
  }
  // Missing or damaged: a fresh id replaces it, so the services see one stable id from now on. A
  // file that can't be written costs only that stability, never the start of the program.
  std::string id = new_id();
  if (create_private_dirs(data_root)) (void)write_private_file(path, id);
  return id;
}

}  // namespace tevra
