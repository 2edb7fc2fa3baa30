#include "app/mail_wiring.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "ipc/states.h"
#include "mail/bodies/fetch.h"
#include "mail/drafts/held_copies.h"
#include "mail/host/account_task.h"
#include "mail/host/attachment_fetcher.h"
#include "mail/host/body_arrivals.h"
#include "mail/host/host_state.h"
#include "mail/host/op_executor.h"
#include "mail/host/outbox_phase.h"
#include "mail/ops/op_records.h"
#include "mail/ops/sync_hooks.h"
#include "mail/ops/target_repair.h"
#include "mail/ops/undo.h"
#include "mail/rules/apply_existing.h"
#include "mail/rules/sync_classifier.h"
#include "mail/threads/snooze_reply.h"
#include "mail/unsubscribe/one_click_post.h"
#include "platform/app_handle.h"
#include "shared/config.h"
#include "shared/runtime.h"
#include "util/time.h"

namespace tevra {

namespace {

// Every body fetch (the account task's prefetch and its retries, a thread's opening): a batch of
// bodies on the session given. The bodies it stored that the reader said were missing are told to
// the page, which shows them in a reader still open on them.
boost::asio::awaitable<std::vector<Result<void>>> fetch_bodies_telling(
    std::weak_ptr<MailHostState> host, ImapSession& session, MailStoreHandle store,
    std::vector<std::pair<std::int64_t, std::uint8_t>> messages, std::optional<std::string>& selected) {
  std::vector<BodyRequest> requests;
  for (const auto& [id, priority] : messages) requests.push_back({id, priority});
  auto fetched = co_await fetch_bodies(std::move(store), std::move(requests), BodySession{session, selected});
  std::vector<Result<void>> out;
  std::vector<std::int64_t> stored;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    if (fetched[i]) {
      out.emplace_back();
      stored.push_back(messages[i].first);
    } else {
      out.push_back(fail(fetch_error_text(fetched[i].error())));
    }
  }
  if (auto state = host.lock()) tell_bodies_stored(*state, stored);
  co_return out;
}

// A whole positive count of milliseconds in the environment variable `name`; none otherwise.
std::optional<std::int64_t> positive_ms_env(const char* name) {
  auto text = env_var(name);
  if (!text) return std::nullopt;
  std::int64_t ms = 0;
  const auto* end = text->data() + text->size();
  if (std::from_chars(text->data(), end, ms).ptr != end || ms <= 0) return std::nullopt;
  return ms;
}

std::shared_ptr<const OutboxPhaseConfig> outbox_phase_config(boost::asio::thread_pool* blocking) {
  auto config = std::make_shared<OutboxPhaseConfig>();
  config->blocking = blocking;
  // Tests shorten the wait before a refused server copy is tried again, which is minutes otherwise,
  // and lengthen the SMTP time limits, so that a silent server's minute can't hide what it holds.
  if (auto first = positive_ms_env("TEVRA_COPY_RETRY_FIRST_MS")) config->copy_delays.first_ms = *first;
  if (auto limit = positive_ms_env("TEVRA_SMTP_TIMEOUT_MS")) {
    config->smtp.connect_timeout = std::chrono::milliseconds(*limit);
    config->smtp.io_timeout = std::chrono::milliseconds(*limit);
  }
  return config;
}

}  // namespace

ops::SnoozeReplyTracker snooze_reply_tracker() {
  return [](sqlite::Connection& conn, ops::OpKind kind, const std::vector<std::string>& thread_ids) {
    return track_snooze_reply(conn, ops::op_kind_name(kind), thread_ids);
  };
}

ops::RetabUndoHook retab_undo_hook() {
  return [](sqlite::Connection& conn, const std::string& action_id) { return restore_retab_undo_on(conn, action_id); };
}

void wire_mail_modules(AppHandle& app, AccountTaskServices& services) {
  // Tests shorten the first wait of a message that ended a session, which is half a minute otherwise,
  // so its growing pace shows within minutes.
  if (auto first = positive_ms_env("TEVRA_MESSAGE_RETRY_FIRST_MS")) services.options.message_pace.first_ms = *first;
  // Tests lengthen the first wait of a folder's fault (30 s otherwise), so that what the fault holds,
  // and what it must not, is told apart by minutes rather than by seconds on a busy machine.
  if (auto first = positive_ms_env("TEVRA_FOLDER_RETRY_FIRST_MS")) {
    auto& delays = services.options.folder_retry;
    delays.first = std::chrono::milliseconds(*first);
    delays.longest = std::max(delays.longest, delays.first);
  }
  services.hooks.classifier = [](const ClassifyConfig& config) { return make_classifier(config); };
  services.hooks.fetch_body = [host = std::weak_ptr<MailHostState>(app.states().get<MailHostState>())](
                                  ImapSession& session, MailStoreHandle store,
                                  std::vector<std::pair<std::int64_t, std::uint8_t>> messages,
                                  std::optional<std::string>& selected) {
    return fetch_bodies_telling(host, session, std::move(store), std::move(messages), selected);
  };
  services.hooks.run_operations = operation_executor();
  use_outbox_phases(services.hooks, outbox_phase_config(services.options.blocking));
  // A sync leaves out the server copies of discarded and sent drafts until they are deleted there.
  services.hooks.drafts = sync_draft_hooks();
  // Rule outcomes of new mail become system operations, due at once.
  ops::install_submit_hook(services.hooks.ops, snooze_reply_tracker());
  services.hooks.rule_actions = [](std::shared_ptr<SharedClassifyConfig> shared) {
    return rule_actions_hook(std::move(shared));
  };
  // After a sync wrote the server's state, waiting local changes win again.
  services.hooks.ops.resolve_pending_targets = [](MailStore& store) { return ops::resolve_pending_op_targets(store); };
  services.hooks.ops.reapply_pending_on = [](sqlite::Connection& conn) { return ops::resolve_pending_op_targets_on(conn); };
  services.hooks.ops.rebind_after_reset = [](MailStore& store, const std::string& mailbox_id) -> StoreResult<void> {
    TRY(ops::rebind_ops_after_reset(store, mailbox_id));
    return {};
  };

  // The rule job on existing mail queues its operations under one action id, and takes them back on failure.
  auto rule_ops = std::make_shared<RuleOpsSeam>();
  rule_ops->apply_op = [](MailStore& store, const SystemOpRequest& request, const std::string& action_id,
                          std::int64_t now) -> StoreResult<void> {
    const auto kind = ops::parse_op_kind(request.kind);
    if (!kind) return std::unexpected(mail_error_msg("unknown operation kind " + request.kind));
    // The user asked for these: ordinary operations with their undo window.
    const ops::OpRequest op{std::nullopt, request.thread_ids, request.mailbox_id, false, *kind};
    auto applied = ops::apply_op(store, op, action_id, now, snooze_reply_tracker());
    if (!applied) return std::unexpected(applied.error());
    return {};
  };
  rule_ops->undo_op = [](MailStore& store, const std::string& action_id) {
    // The rule job puts the tabs back itself before this runs.
    (void)ops::undo_op(store, action_id, now_ms(), snooze_reply_tracker(), retab_undo_hook());
  };
  app.states().manage(rule_ops);

  // The reader's invitations read their attachment through the running account; one-click
  // unsubscription posts through the guarded client.
  if (auto host = app.states().get<MailHostState>())
    set_attachment_file_fetcher(make_attachment_file_fetcher(host, app.runtime().tasks()));
  set_one_click_poster(make_one_click_poster());
}

}  // namespace tevra
