#pragma once
// The desktop program's application handle: GTK 3 windows, WebKitGTK webviews, the page's
// schemes and IPC bridge, dialogs and the browser opener. Everything GTK runs on the main thread;
// calls from other threads are posted there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "ipc/channel.h"
#include "ipc/states.h"
#include "platform/app_handle.h"
#include "platform/linux/gui/dialog_answers.h"
#include "platform/save_folder.h"
#include "shared/runtime.h"

namespace tevra::gui {

class MainWindow;

class GtkApp final : public AppHandle {
 public:
  GtkApp(const context::AppContext& ctx, std::filesystem::path data_root);
  ~GtkApp() override;

  Runtime& runtime() override { return runtime_; }
  ipc::StateRegistry& states() override { return states_; }
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return sink_; }
  std::filesystem::path data_root() const override { return data_root_; }
  void emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<WindowHandle> window(std::string_view label) override;
  void message_dialog(MessageDialog dialog, std::function<void(bool)> done) override;
  void pick_files(std::string title, bool multiple,
                  std::function<void(std::vector<std::filesystem::path>)> done) override;
  void pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void save_file(SaveDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) override;
  Status open_url(std::string_view url) override;
  void exit(int code) override;
  void restart() override;

  const context::AppContext& context() const { return ctx_; }

  // Started with --automation: WebKitWebDriver may drive the main webview. Off by default.
  void set_automation(bool on) { automation_ = on; }
  bool automation() const { return automation_; }

  // Creates the window "main" (hidden) with its webview, schemes and bridge.
  void create_main_window();
  WebKitWebView* main_webview() const;

  // Event listeners registered by the page ("plugin:event|listen"): event name → channel ids.
  std::uint64_t add_listener(const std::string& event, std::uint64_t channel_id);
  void remove_listener(const std::string& event, std::uint64_t listener_id);

  // Runs `script` in the main webview on the main thread (from any thread).
  void evaluate_in_main(std::string script);

  // The test program's scripted dialog answers; none in the shipped program (the real dialogs run).
  DialogScript* scripted_dialogs() const { return scripted_.get(); }

  int exit_code() const { return exit_code_.load(); }
  bool restart_requested() const { return restart_.load(); }

 private:
  struct Listener {
    std::uint64_t id;
    std::uint64_t channel_id;
  };

  const context::AppContext& ctx_;
  std::filesystem::path data_root_;
  Runtime runtime_;
  ipc::StateRegistry states_;
  std::shared_ptr<ipc::ChannelSink> sink_;
  std::shared_ptr<MainWindow> main_;
  std::mutex listeners_mutex_;
  std::map<std::string, std::vector<Listener>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
  bool automation_ = false;
  // Answers for the file dialogs in the test program; none in the shipped one.
  std::unique_ptr<DialogScript> scripted_ = scripted_dialog_answers();
  // Where the last save went, for the program's life.
  std::mutex save_mutex_;
  std::optional<std::filesystem::path> last_save_folder_;

  SaveFolders save_folders();
};

// True on the GTK main thread.
[[nodiscard]] bool on_main_thread();

// Runs `fn` on the main thread and waits (bounded) for it; directly when already there.
Status run_on_main(std::function<void()> fn);

}  // namespace tevra::gui
