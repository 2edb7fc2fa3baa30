#include "app/setup_states.h"

#include <memory>

#include "app/mail_wiring.h"
#include "bundle/host.h"
#include "di_runner/connector_file.h"
#include "di_runner/state.h"
#include "ipc/mail_event.h"
#include "ipc/mailto_inbox.h"
#include "ipc/states.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/account_task.h"
#include "mail/host/host_control.h"
#include "mail/host/host_state.h"
#include "mail/host/mail_host.h"
#include "mail/host/thread_bodies.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/reader/reader_seams.h"
#include "mail/threads/body_fetch_hook.h"
#include "platform/app_handle.h"
#include "platform/linux/x11_foreground.h"
#include "shared/runtime.h"
#include "timetracking/tracker.h"
#include "util/time.h"

namespace tevra {

void register_early_states(AppHandle& app) {
  auto& states = app.states();
  states.manage(std::make_shared<MailtoInbox>());
  // The desktop program registers its host first, with the webview reload; this keeps that one.
  (void)bundle::register_bundle_host(app, {});
  states.manage(std::make_shared<DiRunnerState>());
  states.manage(std::make_shared<DiTerminalState>());
  // Time tracking samples the X11 foreground window; a host that brought its own tracker keeps it.
  if (!states.get<Tracker>())
    states.manage(std::make_shared<Tracker>(
        TrackerEnvironment{make_x11_foreground_source(), [] { return rfc3339_now(); }}));
  // Connector files (they hold runner keys) that a crashed run left behind go before any run starts.
  (void)remove_stale_connector_files();
}

void register_mail_states(AppHandle& app) {
  // One bus: the host state sends on it and `mail_subscribe` listens to it.
  auto bus = std::make_shared<MailEventBus>(kMailEventBusCapacity);
  auto host = std::make_shared<MailHostState>();
  host->events = bus;
  app.states().manage(host);
  app.states().manage(bus);
  // Account tasks classify new mail with the host's settings and turn rule outcomes into operations.
  auto services = std::make_shared<AccountTaskServices>();
  services->options.blocking = &app.runtime().blocking();
  wire_mail_modules(app, *services);
  // The cloud-session hand-over starts and stops the host through this. Account tasks run on the runtime's
  // lanes: one thread each, so a sync's reads never hop between threads, and contexts that live as long as the
  // program, since a task's pooled sessions outlive it when a reconnect replaces it.
  app.states().manage(
      make_mail_host_control(host, {.account_tasks = make_account_task_factory(app.runtime(), services)}));
  // The reader commands reach running accounts through the host's registry, and queue the drafts
  // they build (invitation replies, unsubscribe mail) in the outbox.
  set_account_requests(make_host_account_requests(host));
  // Opening a thread fetches its missing bodies at once, on a session of the account's pool.
  auto thread_bodies = std::make_shared<ThreadBodyFetchHook>();
  thread_bodies->start = [weak = std::weak_ptr<MailHostState>(host), fetch = services->hooks.fetch_body,
                          executor = app.runtime().tasks().get_executor()](const std::string& account_id,
                                                                           const std::string& thread_id) {
    spawn_thread_body_fetch(weak, fetch, executor, account_id, thread_id);
  };
  app.states().manage(thread_bodies);
  set_outbox_enqueuer([](MailStore& store, const std::string& draft_id, std::int64_t delay_seconds,
                         std::int64_t now) -> StoreResult<OutboxQueued> {
    auto queued = outbox::enqueue_outbox(store, draft_id, delay_seconds, now);
    if (!queued) return std::unexpected(queued.error());
    return OutboxQueued{queued->outbox_id, queued->send_at_ms};
  });
}

void stop_states_at_exit(AppHandle& app) {
  if (auto host = app.states().get<MailHostState>()) stop_mail_host_and_wait(*host);
  if (auto runs = app.states().get<DiRunnerState>()) stop_all_di_runs(*runs);
}

}  // namespace tevra
