#pragma once
// Connector files: the agent's connector configuration, which carries the runner key. Each lives
// in a private folder of the user's own while its run lasts, held open under an exclusive lock, so
// a file that nobody holds was left behind by a program that ended without cleaning up.
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tevra {

struct ConnectorFile {
  std::filesystem::path path;
  int lock_fd = -1;  // open and locked for the life of the run
};

// The folder of connector files ($XDG_RUNTIME_DIR/tevra-di-runner, else a private folder under the
// temporary folder), made 0700 and checked to be ours; answers the path of a fresh connector file in it.
[[nodiscard]] Result<std::filesystem::path> ensure_connector_config_dir();

// Writes `text` to a fresh connector file (0600, created exclusively, never through a link) and
// keeps it locked.
[[nodiscard]] Result<ConnectorFile> write_connector_file(std::string_view text);

// Deletes the file, then gives up its lock. Failures are ignored.
void remove_connector_file(const std::filesystem::path& path, int& lock_fd);

// Start-up: deletes the connector files that no running program holds. Answers how many went.
int remove_stale_connector_files();

}  // namespace tevra
