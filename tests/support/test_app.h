#pragma once
// A small application for tests of command bodies: a task runtime, a state registry holding an
// `AppState` over a fresh key-value store in a temporary folder, and a way to run a body to its answer.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ipc/invocation.h"
#include "ipc/states.h"
#include "kv_store/kv_store.h"
#include "platform/app_handle.h"
#include "shared/app_state.h"
#include "shared/runtime.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::test {

class TestApp : public AppHandle {
 public:
  TestApp();
  ~TestApp() override;

  Runtime& runtime() override { return *runtime_; }
  ipc::StateRegistry& states() override { return states_; }
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return nullptr; }
  std::filesystem::path data_root() const override { return dir_.path(); }
  void emit(std::string_view, const Json&) override {}
  std::shared_ptr<WindowHandle> window(std::string_view) override { return nullptr; }
  void message_dialog(MessageDialog, std::function<void(bool)> done) override { done(false); }
  void pick_files(std::string, bool, std::function<void(std::vector<std::filesystem::path>)> done) override {
    done({});
  }
  void pick_folder(std::string, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
  Status open_url(std::string_view) override { return fail("no browser in tests"); }
  void exit(int) override {}
  void restart() override {}

  AppState& state() { return *state_; }
  KvStore& store() { return *state_->kv_store; }

  // Stores `text` as it is (also text that is no JSON) under `key`, the way a damaged or foreign
  // writer could leave it.
  void put_raw(const std::string& table, const std::string& key, const std::string& text);
  // Drops a table of the store, so that every read of it fails as the store's own failure would.
  void drop_table(const std::string& table);

  // Holds a cloud session for `user_id`; `sign_out` drops it.
  void sign_in(const std::string& user_id);
  void sign_out();

  // An invocation of `command` with `args` over this application.
  ipc::Invocation invocation(const std::string& command, Json args = Json::object());

  // Runs a body on the task runtime and waits (bounded) for its answer.
  using Body = std::function<boost::asio::awaitable<Result<Json>>(ipc::Invocation)>;
  Result<Json> call(const Body& body, const std::string& command, Json args = Json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir dir_;
  std::unique_ptr<Runtime> runtime_;
  ipc::StateRegistry states_;
  std::shared_ptr<AppState> state_;
};

}  // namespace tevra::test
