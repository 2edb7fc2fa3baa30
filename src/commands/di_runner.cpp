// The D.I. runner commands owned by the command table: runner keys, the project-folder entry, stop.
#include "di_runner/project_folders.h"
#include "di_runner/runner_key.h"
#include "di_runner/state.h"
#include "ipc/invocation.h"
#include "util/ids.h"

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
  auto folders = TRY(read_project_folders(path));
  // Only a real removal rewrites the file.
  if (folders.erase(di_id) > 0) TRY(save_project_folders(path, folders));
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
