/*
 * Turns a sync request into an operation and submits it, either directly or through the installed
 * hook.
 */
#include "mail/ops/sync_hooks.h"

namespace tevra::ops {

StoreResult<void> submit_system_op(MailStore& store, const SystemOpRequest& request, std::int64_t now_ms,
                                   const SnoozeReplyTracker& track_snooze_reply) {
  const auto kind = parse_op_kind(request.kind);
  // Refused before the store is touched, so an unknown kind queues nothing.
  if (!kind) return std::unexpected(mail_error_msg("unknown operation kind " + request.kind));
  const OpRequest op{std::nullopt, request.thread_ids, request.mailbox_id, true, *kind};
  TRY(submit_op(store, op, now_ms, track_snooze_reply));
  return {};
}

void install_submit_hook(SyncOpsHooks& hooks, SnoozeReplyTracker track_snooze_reply) {
  // The closure owns the tracker, so the hook can run after the installing call has returned.
  hooks.submit_op = [track = std::move(track_snooze_reply)](MailStore& store, const SystemOpRequest& request,
                                                            std::int64_t now_ms) {
    return submit_system_op(store, request, now_ms, track);
  };
}

}  // namespace tevra::ops
