// The D.I. runner commands: runner keys, project folders, agent check, device name, start and stop.
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "di_runner/agent_cli.h"
#include "di_runner/device.h"
#include "di_runner/project_folders.h"
#include "di_runner/run.h"
#include "di_runner/runner_key.h"
#include "di_runner/state.h"
#include "ipc/invocation.h"
#include "shared/runtime.h"
#include "util/ids.h"
#include "util/spawn.h"

namespace tevra::commands {

Result<Json> di_runner_set_key(ipc::Invocation& inv) {
  auto di_id = TRY(inv.text("diId"));
  auto key = TRY(inv.text("key"));
  TRY(set_runner_key(di_id, key));
  return Json(nullptr);
}

Result<Json> di_runner_has_key(ipc::Invocation& inv) {
  auto di_id = TRY(inv.text("diId"));
  return Json(TRY(has_runner_key(di_id)));
}

Result<Json> di_runner_forget_key(ipc::Invocation& inv) {
  auto di_id = TRY(inv.text("diId"));
  TRY(forget_runner_key(di_id));
  return Json(nullptr);
}

Result<Json> di_runner_clear_folder(ipc::Invocation& inv) {
  auto di_id = TRY(inv.text("diId"));
  if (!is_uuid(di_id)) return fail(kDiIdNotUuid);
  auto path = TRY(di_runner_config_path(inv.app()));
  // Only a real removal rewrites the file.
  TRY(change_project_folders(path, [&](ProjectFolders& folders) { return folders.erase(di_id) > 0; }));
  return Json(nullptr);
}

Result<Json> di_runner_folder(ipc::Invocation& inv) {
  auto di_id = TRY(inv.text("diId"));
  if (!is_uuid(di_id)) return fail(kDiIdNotUuid);
  auto path = TRY(di_runner_config_path(inv.app()));
  auto folder = TRY(stored_project_folder(path, di_id));
  return folder ? Json(*folder) : Json(nullptr);
}

namespace {

using FolderAnswer = Result<std::optional<std::filesystem::path>>;

// Shows the folder dialog (the application runs it on its main thread) and waits for its one answer.
// A dialog that drops its callback without answering gives "channel closed".
boost::asio::awaitable<FolderAnswer> ask_for_folder(AppHandle& app) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(FolderAnswer)>(
      [&app](auto handler) {
        using Handler = decltype(handler);
        struct OneShot {
          explicit OneShot(Handler h) : handler(std::move(h)) {}
          ~OneShot() { answer(fail("channel closed")); }
          void answer(FolderAnswer a) {
            std::lock_guard lock(mutex);
            if (answered) return;
            answered = true;
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler), a = std::move(a)]() mutable { std::move(h)(std::move(a)); });
          }
          std::mutex mutex;
          bool answered = false;
          Handler handler;
        };
        auto shot = std::make_shared<OneShot>(std::move(handler));
        app.pick_folder("", [shot](std::optional<std::filesystem::path> picked) { shot->answer(std::move(picked)); });
      },
      boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<Json>> di_runner_pick_folder(ipc::Invocation inv) {
  auto di_id = inv.text("diId");
  if (!di_id) co_return fail(di_id.error());
  if (!is_uuid(*di_id)) co_return fail(kDiIdNotUuid);
  FolderAnswer picked = co_await ask_for_folder(inv.app());
  if (!picked) co_return fail(picked.error());
  if (!picked->has_value()) co_return Json(nullptr);
  auto folder = validate_project_folder(lossy_path_text(**picked));
  if (!folder) co_return fail(folder.error());
  auto path = di_runner_config_path(inv.app());
  if (!path) co_return fail(path.error());
  // A file that can't be read is never overwritten.
  auto saved = change_project_folders(*path, [&](ProjectFolders& folders) {
    folders[*di_id] = *folder;
    return true;
  });
  if (!saved) co_return fail(saved.error());
  co_return Json(*folder);
}

namespace {

// A plain coroutine function, not a capturing lambda: g++ 12 mishandles a lambda coroutine's captures.
boost::asio::awaitable<Result<std::string>> check_agent(std::optional<std::string> claude_path) {
  auto agent = find_claude_cli(claude_path);
  if (!agent) co_return fail(agent.error());
  co_return detect_agent_cli(*agent);
}

}  // namespace

boost::asio::awaitable<Result<Json>> di_runner_check(ipc::Invocation inv) {
  auto claude_path = inv.opt_text("claudePath");
  if (!claude_path) co_return fail(claude_path.error());
  // The search touches the file system and the version check waits for a child: both off the runtime.
  Result<std::string> version = co_await boost::asio::co_spawn(
      inv.app().runtime().blocking(), check_agent(std::move(*claude_path)), uncancelled());
  if (!version) co_return fail(version.error());
  co_return Json(std::move(*version));
}

boost::asio::awaitable<Result<Json>> di_runner_device(ipc::Invocation inv) {
  // The environment and host-name lookups run on the blocking pool.
  std::string name = co_await boost::asio::co_spawn(
      inv.app().runtime().blocking(), []() -> boost::asio::awaitable<std::string> { co_return machine_name(); },
      boost::asio::use_awaitable);
  co_return Json(std::move(name));
}

Result<Json> di_runner_start(ipc::Invocation& inv) {
  auto req = TRY(inv.record<StartRequest>("req", read_start_request));
  auto state = TRY(inv.state<DiRunnerState>("state"));
  TRY(start_di_run(inv.app(), state, req));
  return Json(nullptr);
}

Result<Json> di_runner_stop(ipc::Invocation& inv) {
  auto state = TRY(inv.state<DiRunnerState>("state"));
  auto run_id = TRY(inv.text("runId"));
  if (!is_uuid(run_id)) return fail(kRunIdNotUuid);
  std::shared_ptr<DiRun> run;
  {
    auto runs = TRY(state->runs.lock());
    auto it = runs->find(run_id);
    if (it == runs->end()) return Json(false);
    run = std::move(it->second);
    runs->erase(it);
  }
  terminate_di_run(*run);
  return Json(true);
}

}  // namespace tevra::commands
