/*
 * Carries out the page's updater commands away from the thread that received them.
 * handle_updater_command looks up the registered AppUpdater and posts the work; run maps the
 * command name to check, download and install, and its result goes to the page through respond. A
 * restart is requested through a flag, so that the reply goes out first.
 */
#include "context/updater/plugin.h"

#include <boost/asio/post.hpp>

#include "context/updater/updater.h"
#include "ipc/invocation.h"
#include "ipc/states.h"
#include "platform/app_handle.h"
#include "shared/runtime.h"

namespace tevra::updater {
namespace {

Result<ProgressSink> progress_channel(ipc::Invocation& inv) {
  // Without onEvent the sink is empty; AppUpdater::download tests it before each call.
  if (!inv.raw_args().is_object() || !inv.raw_args().contains("onEvent")) return ProgressSink();
  auto channel = TRY(inv.channel("onEvent"));
  // A page that went away must not stop the download.
  return ProgressSink([channel](const Json& e) { (void)channel.send(e); });
}

Result<Json> run(AppUpdater& updater, const std::string& command, ipc::Invocation& inv,
                 bool& restart) {
  if (command == "check") return updater.check();
  // download_and_install sets both flags, so one rid is downloaded and then installed; a failing
  // TRY in the first step returns before the second.
  const bool download = command == "download" || command == "download_and_install";
  const bool install = command == "install" || command == "download_and_install";
  if (!download && !install) return fail("plugin:updater|" + command + " is not available in this build");
  const std::uint64_t rid = TRY(inv.unsigned_int("rid"));
  if (download) {
    auto progress = TRY(progress_channel(inv));
    TRY(updater.download(rid, progress));
  }
  if (install) {
    TRY(updater.install(rid));
    restart = true;
  }
  return Json(nullptr);
}

}  // namespace

void handle_updater_command(AppHandle& app, const std::string& command, Json args, ipc::Responder respond) {
  auto updater = app.states().get<AppUpdater>();
  if (!updater) return respond(fail("the application updater is not set up"));
  // The posted task holds just this pointer, so app must outlive the work on the blocking pool.
  AppHandle* handle = &app;
  boost::asio::post(app.runtime().blocking(),
                    [handle, updater, command, args = std::move(args), respond = std::move(respond)]() mutable {
                      ipc::Invocation inv(command, std::move(args), handle);
                      bool restart = false;
                      respond(run(*updater, command, inv, restart));
                      // The new AppImage is in place; the program starts it in place of itself.
                      if (restart) handle->restart();
                    });
}

}  // namespace tevra::updater
