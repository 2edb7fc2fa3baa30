#pragma once
// What command bodies may ask of the running application (the "application handle"):
// the desktop program implements it with GTK and WebKit, tevra-ipc headlessly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra {

class Runtime;
namespace ipc {
class StateRegistry;
class ChannelSink;
}  // namespace ipc

// One top-level window ("main").
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status print() = 0;
};

enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogButtons buttons = DialogButtons::Ok;
  std::string ok_label;      // empty: the platform's default
  std::string cancel_label;  // empty: the platform's default
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialog {
  std::string title;
  // A folder to start in, or a file (its folder and its name are proposed).
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  bool can_create_directories = true;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual Runtime& runtime() = 0;
  virtual ipc::StateRegistry& states() = 0;
  virtual std::shared_ptr<ipc::ChannelSink> channel_sink() = 0;

  // The data root (<XDG_DATA_HOME>/com.tevra.desktop/tevra).
  virtual std::filesystem::path data_root() const = 0;

  // Application events to every page ("di-runner://line", …).
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // nullptr when no window of that label exists.
  virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;

  // Dialogs: `confirm` answers true for the affirmative button. Called from any thread; the
  // implementation runs them on the main thread and answers the caller through `done`.
  virtual void message_dialog(MessageDialog dialog, std::function<void(bool)> done) = 0;
  virtual void pick_files(std::string title, bool multiple,
                          std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // The chosen file to save to, or none when cancelled. Hosts without a file dialog cancel.
  virtual void save_file(SaveDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) {
    (void)dialog;
    done(std::nullopt);
  }

  // Opens a URL in the user's default browser.
  virtual Status open_url(std::string_view url) = 0;

  // Ends the program with `code` after the exit handlers ran.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace tevra
