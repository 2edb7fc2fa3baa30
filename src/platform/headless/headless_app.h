#pragma once
// The application handle without a window: channel messages and app events become JSON lines,
// dialogs are answered from a script, URLs are recorded instead of opened.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "ipc/states.h"
#include "platform/app_handle.h"
#include "platform/headless/line_writer.h"

namespace tevra {

// Answers for dialogs, one per dialog in the order they are shown:
//   message dialogs: "ok"/"yes" (affirmative) or anything else (cancel);
//   file pickers: paths separated by tabs, empty or "cancel" for none;
//   folder pickers: a path, empty or "cancel" for none.
// With no answer left, every dialog is cancelled.
class DialogScript {
 public:
  DialogScript() = default;
  explicit DialogScript(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}
  // One answer per line of the file named by $TEVRA_IPC_DIALOG_SCRIPT (none when unset or unreadable).
  static std::unique_ptr<DialogScript> from_env();
  // The next answer, or "cancel".
  std::string next();

 private:
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp(Runtime& runtime, std::filesystem::path data_root, std::shared_ptr<LineWriter> out,
              std::unique_ptr<DialogScript> dialogs = std::make_unique<DialogScript>());

  Runtime& runtime() override { return runtime_; }
  ipc::StateRegistry& states() override { return states_; }
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return sink_; }
  std::filesystem::path data_root() const override { return data_root_; }

  // {"event":<name>,"payload":<payload>}
  void emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<WindowHandle> window(std::string_view) override { return nullptr; }

  void message_dialog(MessageDialog dialog, std::function<void(bool)> done) override;
  void pick_files(std::string title, bool multiple,
                  std::function<void(std::vector<std::filesystem::path>)> done) override;
  void pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) override;

  // Recorded (see opened_urls) and reported as the event "headless://open-url"; nothing is opened.
  Status open_url(std::string_view url) override;
  [[nodiscard]] std::vector<std::string> opened_urls() const;

  // Runs the exit hook (clean-up), then ends the process with `code`.
  void exit(int code) override;
  // A headless host cannot restart itself: it exits with code 0.
  void restart() override;
  void set_exit_hook(std::function<void()> hook) { exit_hook_ = std::move(hook); }

 private:
  Runtime& runtime_;
  ipc::StateRegistry states_;
  std::filesystem::path data_root_;
  std::shared_ptr<LineWriter> out_;
  std::shared_ptr<ipc::ChannelSink> sink_;
  std::unique_ptr<DialogScript> dialogs_;
  mutable std::mutex urls_mutex_;
  std::vector<std::string> urls_;
  std::function<void()> exit_hook_;
  std::atomic<bool> exiting_{false};
};

}  // namespace tevra
