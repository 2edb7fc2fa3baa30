#pragma once
// Where a save dialog opens: the folder the caller named, else the folder of the last save, else
// the user's Downloads folder, else the home folder; never the program's working folder.
#include <filesystem>
#include <optional>
#include <string>

namespace tevra {

struct SaveFolders {
  std::optional<std::filesystem::path> last_used;
  std::optional<std::filesystem::path> downloads;  // the XDG download folder, when the desktop names one
  std::optional<std::filesystem::path> home;
};

struct SaveStart {
  std::filesystem::path folder;  // empty only when no candidate folder exists
  std::string name;              // the file name proposed, possibly empty
};

// `default_path` as the page gives it: a folder, a file path, or only a file name. Candidates that
// are not existing folders are passed over.
[[nodiscard]] SaveStart save_dialog_start(const std::optional<std::filesystem::path>& default_path,
                                          const SaveFolders& folders);

// A scripted answer that is a bare file name is the name typed into the dialog: it lands in the
// folder the dialog opened in.
[[nodiscard]] std::filesystem::path save_answer_path(const std::filesystem::path& answer, const SaveStart& start);

}  // namespace tevra
