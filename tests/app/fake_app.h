#pragma once
// An application handle without GTK for the shell's tests: windows that record what was asked
// of them, dialogs answered by the test, and the exit code the program would end with.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "ipc/states.h"
#include "platform/app_handle.h"
#include "shared/runtime.h"

namespace tevra::test {

class FakeWindow final : public WindowHandle {
 public:
  std::string label() const override { return "main"; }
  Result<bool> is_visible() override { return visible.load(); }
  Status show() override {
    ++shows;
    visible = true;
    return {};
  }
  Status hide() override {
    ++hides;
    visible = false;
    return {};
  }
  Result<bool> is_fullscreen() override {
    if (!query_error.empty()) return fail(query_error);
    return fullscreen.load();
  }
  Status set_fullscreen(bool on) override {
    if (!set_error.empty()) return fail(set_error);
    fullscreen = on;
    return {};
  }
  Status print() override {
    if (!print_error.empty()) return fail(print_error);
    ++prints;
    return {};
  }

  std::atomic<bool> visible{false};
  std::atomic<bool> fullscreen{false};
  std::atomic<int> shows{0}, hides{0}, prints{0};
  std::string query_error, set_error, print_error;
};

class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path root = {}) : runtime_(1, 1), root_(std::move(root)) {}
  ~FakeApp() override { runtime_.stop(); }

  Runtime& runtime() override { return runtime_; }
  ipc::StateRegistry& states() override { return states_; }
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return nullptr; }
  std::filesystem::path data_root() const override { return root_; }
  void emit(std::string_view, const Json&) override {}
  std::shared_ptr<WindowHandle> window(std::string_view label) override {
    if (label == "main" && main) return main;
    return nullptr;
  }
  void message_dialog(MessageDialog dialog, std::function<void(bool)> done) override {
    std::lock_guard lock(mutex);
    dialogs.push_back(dialog);
    pending.push_back(std::move(done));
  }
  void pick_files(std::string, bool, std::function<void(std::vector<std::filesystem::path>)> done) override {
    done({});
  }
  void pick_folder(std::string, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
  Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    if (!open_error.empty()) return fail(open_error);
    return {};
  }
  void exit(int code) override {
    std::lock_guard lock(mutex);
    exits.push_back(code);
  }
  void restart() override {}

  // Answers the oldest dialog still on screen.
  void answer_dialog(bool confirmed) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mutex);
      done = std::move(pending.front());
      pending.erase(pending.begin());
    }
    done(confirmed);
  }

  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
  std::mutex mutex;
  std::vector<MessageDialog> dialogs;
  std::vector<std::function<void(bool)>> pending;
  std::vector<std::string> opened;
  std::string open_error;
  std::vector<int> exits;

 private:
  Runtime runtime_;
  ipc::StateRegistry states_;
  std::filesystem::path root_;
};

}  // namespace tevra::test
