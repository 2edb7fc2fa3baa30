#pragma once
// A headless application for tests: its own data root, task runtime and output capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "app/setup_states.h"
#include "ipc/dispatch.h"
#include "platform/headless/headless_app.h"
#include "shared/runtime.h"
#include "support/temp_dir.h"
#include "util/json_read.h"

namespace tevra::test {

// The start-up of tevra-ipc on `app`: the early states, then the setup hook without tray or window task.
inline bool start_headless(AppHandle& app) {
  register_early_states(app);
  return setup(app, SetupOptions{.tray = nullptr, .start_window_task = false}).has_value();
}

class HeadlessTestApp {
 public:
  // `dialog_answers`: what the scripted dialogs answer, in order (see DialogScript).
  explicit HeadlessTestApp(unsigned task_threads = 2, std::vector<std::string> dialog_answers = {})
      : runtime_(task_threads, 1),
        out_path_(dir_.path() / "out.jsonl"),
        out_file_(std::fopen(out_path_.c_str(), "a")),
        out_(std::make_shared<LineWriter>(out_file_)),
        app_(runtime_, dir_.path() / "data", out_, std::make_unique<DialogScript>(std::move(dialog_answers))) {}
  ~HeadlessTestApp() {
    runtime_.stop();
    std::fclose(out_file_);
  }

  HeadlessApp& app() { return app_; }
  Runtime& runtime() { return runtime_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs a command and waits (at most `limit`) for its one answer. "Command … not found" for unknown
  // names; "timeout" when no answer came.
  Result<Json> call(const std::string& name, Json args = Json::object(),
                    std::chrono::seconds limit = std::chrono::seconds(5)) {
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    const bool known = ipc::invoke_handler(app_, name, std::move(args), ipc::Caller{"tevra://localhost", "main"},
                                           [answers, promise](Result<Json> r) {
                                             if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
                                           });
    if (!known) return fail(ipc::command_not_found(name));
    if (future.wait_for(limit) != std::future_status::ready) return fail("timeout");
    return future.get();
  }

  // Every whole line written so far (read through a handle of its own: writers may be busy).
  std::vector<std::string> lines() {
    std::ifstream in(out_path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  // Waits (at most 5 s) until `count` lines were written.
  std::vector<std::string> wait_lines(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto got = lines();
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got = lines();
    }
    return got;
  }

 private:
  TempDir dir_;
  Runtime runtime_;
  std::filesystem::path out_path_;
  std::FILE* out_file_;
  std::shared_ptr<LineWriter> out_;
  HeadlessApp app_;
};

}  // namespace tevra::test
