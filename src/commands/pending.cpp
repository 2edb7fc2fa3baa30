// Bodies of commands whose subsystems are not built yet. Each reads its page arguments (so argument
// errors already carry their final texts) and answers "not_implemented". One function per command,
// grouped by family: a family's lines go when its own file lands.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ipc/invocation.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::commands {

namespace {
constexpr const char* kNotImplemented = "not_implemented";
[[maybe_unused]] constexpr std::string_view kRsvpAnswers[] = {"accept", "maybe", "decline"};
}  // namespace

// ---- mail engine, operations and rules
Result<Json> mail_list_mailboxes(ipc::Invocation& inv) {
  (void)TRY(inv.text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_list_threads(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_counts(ipc::Invocation& inv) {
  (void)inv;
  return fail(kNotImplemented);
}
Result<Json> mail_get_thread(ipc::Invocation& inv) {
  (void)TRY(inv.text("threadId"));
  return fail(kNotImplemented);
}
Result<Json> mail_search(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_explain(ipc::Invocation& inv) {
  (void)TRY(inv.text("threadId"));
  return fail(kNotImplemented);
}
Result<Json> mail_apply_op(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_undo_op(ipc::Invocation& inv) {
  (void)TRY(inv.text("opId"));
  return fail(kNotImplemented);
}
Result<Json> mail_list_failed_ops(ipc::Invocation& inv) {
  (void)inv;
  return fail(kNotImplemented);
}
Result<Json> mail_retry_op(ipc::Invocation& inv) {
  (void)TRY(inv.text("opId"));
  return fail(kNotImplemented);
}
Result<Json> mail_discard_op(ipc::Invocation& inv) {
  (void)TRY(inv.text("opId"));
  return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_apply_rule_existing(ipc::Invocation inv) {
  if (auto r = inv.text("ruleId"); !r) co_return fail(r.error());
  if (auto r = inv.boolean("dryRun"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
Result<Json> mail_set_foreground(ipc::Invocation& inv) {
  (void)TRY(inv.boolean("foreground"));
  return fail(kNotImplemented);
}
Result<Json> mail_set_image_allow(ipc::Invocation& inv) {
  (void)TRY(inv.text("address"));
  (void)TRY(inv.boolean("allow"));
  return fail(kNotImplemented);
}

// ---- mail reading
Result<Json> mail_set_visible(ipc::Invocation& inv) {
  (void)TRY(inv.text_list("threadIds"));
  return fail(kNotImplemented);
}
Result<Json> mail_open_folder(ipc::Invocation& inv) {
  (void)TRY(inv.text("mailboxId"));
  return fail(kNotImplemented);
}
Result<Json> mail_backfill(ipc::Invocation& inv) {
  (void)TRY(inv.text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_cancel_backfill(ipc::Invocation& inv) {
  (void)TRY(inv.text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_set_reader_prefs(ipc::Invocation& inv) {
  (void)TRY(inv.any("prefs"));
  return fail(kNotImplemented);
}
Result<Json> mail_set_follow_up(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_release_new_senders(ipc::Invocation& inv) {
  (void)TRY(inv.text_list("threadIds"));
  return fail(kNotImplemented);
}
Result<Json> mail_unsubscribe_plan(ipc::Invocation& inv) {
  (void)TRY(inv.text("threadId"));
  (void)TRY(inv.text("messageId"));
  return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_unsubscribe(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  if (auto r = inv.boolean("allowMailto"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_get_invite(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_rsvp(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  if (auto r = inv.enumeration("answer", kRsvpAnswers); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_avatar(ipc::Invocation inv) {
  if (auto r = inv.text("email"); !r) co_return fail(r.error());
  if (auto r = inv.opt_text("name"); !r) co_return fail(r.error());
  if (auto r = inv.opt_text("contactPhoto"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_attachment_file(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("attachmentId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_get_raw_message(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- composition, drafts and outbox
Result<Json> mail_save_draft(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_get_draft(ipc::Invocation& inv) {
  (void)TRY(inv.text("draftId"));
  return fail(kNotImplemented);
}
Result<Json> mail_list_drafts(ipc::Invocation& inv) {
  (void)TRY(inv.opt_text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_discard_draft(ipc::Invocation& inv) {
  (void)TRY(inv.text("draftId"));
  return fail(kNotImplemented);
}
Result<Json> mail_stage_attachment_bytes(ipc::Invocation& inv) {
  (void)TRY(inv.bytes("bytes"));
  return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_pick_attachments(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
Result<Json> mail_unstage_attachment(ipc::Invocation& inv) {
  (void)TRY(inv.text("id"));
  return fail(kNotImplemented);
}
Result<Json> mail_queue_send(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_undo_send(ipc::Invocation& inv) {
  (void)TRY(inv.text("outboxId"));
  return fail(kNotImplemented);
}
Result<Json> mail_list_outbox(ipc::Invocation& inv) {
  (void)TRY(inv.opt_text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_resend_unconfirmed(ipc::Invocation& inv) {
  (void)TRY(inv.text("outboxId"));
  return fail(kNotImplemented);
}
Result<Json> mail_discard_unconfirmed(ipc::Invocation& inv) {
  (void)TRY(inv.text("outboxId"));
  return fail(kNotImplemented);
}
Result<Json> mail_size_limit(ipc::Invocation& inv) {
  (void)TRY(inv.text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_correspondents(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}

// ---- mail accounts and storage

// ---- calendars (Google, Outlook)
boost::asio::awaitable<Result<Json>> calendar_google_oauth_start(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_google_publish_booking_token(ipc::Invocation inv) {
  if (auto r = inv.text("accountId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_outlook_oauth_start(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_outlook_events_sync(ipc::Invocation inv) {
  if (auto r = inv.text("accountId"); !r) co_return fail(r.error());
  if (auto r = inv.text("timeMin"); !r) co_return fail(r.error());
  if (auto r = inv.text("timeMax"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_outlook_changes_sync(ipc::Invocation inv) {
  if (auto r = inv.text("accountId"); !r) co_return fail(r.error());
  if (auto r = inv.text("timeMin"); !r) co_return fail(r.error());
  if (auto r = inv.text("timeMax"); !r) co_return fail(r.error());
  if (auto r = inv.opt_text("cursor"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- CalDAV
boost::asio::awaitable<Result<Json>> calendar_caldav_discover(ipc::Invocation inv) {
  if (auto r = inv.text("serverUrl"); !r) co_return fail(r.error());
  if (auto r = inv.text("username"); !r) co_return fail(r.error());
  if (auto r = inv.text("password"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_caldav_save_credentials(ipc::Invocation inv) {
  if (auto r = inv.text("serverUrl"); !r) co_return fail(r.error());
  if (auto r = inv.text("username"); !r) co_return fail(r.error());
  if (auto r = inv.text("password"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_caldav_delete_credentials(ipc::Invocation inv) {
  if (auto r = inv.text("serverUrl"); !r) co_return fail(r.error());
  if (auto r = inv.text("username"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_caldav_events_sync(ipc::Invocation inv) {
  if (auto r = inv.text("serverUrl"); !r) co_return fail(r.error());
  if (auto r = inv.text("username"); !r) co_return fail(r.error());
  if (auto r = inv.text("calendarUrl"); !r) co_return fail(r.error());
  if (auto r = inv.text("timeMin"); !r) co_return fail(r.error());
  if (auto r = inv.text("timeMax"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- ICS feeds
boost::asio::awaitable<Result<Json>> calendar_ics_save_feed(ipc::Invocation inv) {
  if (auto r = inv.text("url"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_ics_delete_feed(ipc::Invocation inv) {
  if (auto r = inv.text("feedId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> calendar_ics_fetch(ipc::Invocation inv) {
  if (auto r = inv.text("feedId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- time tracking
boost::asio::awaitable<Result<Json>> tt_start_tracking(ipc::Invocation inv) {
  if (auto r = inv.text("workspaceId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_stop_tracking(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_get_tracking_status(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_get_active_window(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_list(ipc::Invocation inv) {
  if (auto r = inv.text("workspaceId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_upsert_entry(ipc::Invocation inv) {
  if (auto r = inv.any("entry"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_delete_entry(ipc::Invocation inv) {
  if (auto r = inv.text("entryId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_upsert_category(ipc::Invocation inv) {
  if (auto r = inv.any("category"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_delete_category(ipc::Invocation inv) {
  if (auto r = inv.text("categoryId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_upsert_project(ipc::Invocation inv) {
  if (auto r = inv.any("project"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_delete_project(ipc::Invocation inv) {
  if (auto r = inv.text("projectId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_upsert_rule(ipc::Invocation inv) {
  if (auto r = inv.any("rule"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_delete_rule(ipc::Invocation inv) {
  if (auto r = inv.text("ruleId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> tt_upsert_focus_session(ipc::Invocation inv) {
  if (auto r = inv.any("session"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- notes
boost::asio::awaitable<Result<Json>> notes_list(ipc::Invocation inv) {
  if (auto r = inv.text("workspaceId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> notes_get_doc_state(ipc::Invocation inv) {
  if (auto r = inv.text("workspaceId"); !r) co_return fail(r.error());
  if (auto r = inv.text("noteId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- local store
boost::asio::awaitable<Result<Json>> local_store_get(ipc::Invocation inv) {
  if (auto r = inv.text("namespace"); !r) co_return fail(r.error());
  if (auto r = inv.text("key"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> local_store_set(ipc::Invocation inv) {
  if (auto r = inv.text("namespace"); !r) co_return fail(r.error());
  if (auto r = inv.text("key"); !r) co_return fail(r.error());
  if (auto r = inv.any("value"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> local_store_remove(ipc::Invocation inv) {
  if (auto r = inv.text("namespace"); !r) co_return fail(r.error());
  if (auto r = inv.text("key"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- legacy import
boost::asio::awaitable<Result<Json>> migration_import_legacy(ipc::Invocation inv) {
  if (auto r = inv.any("payload"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- cloud session

// ---- web bundles
boost::asio::awaitable<Result<Json>> bundle_check(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> bundle_apply(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> bundle_ack(ipc::Invocation inv) {
  if (auto r = inv.unsigned_int("build"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- system
boost::asio::awaitable<Result<Json>> open_external_url(ipc::Invocation inv) {
  if (auto r = inv.text("url"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> default_mail_app(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> open_default_mail_app(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}

// ---- window
boost::asio::awaitable<Result<Json>> window_toggle_fullscreen(ipc::Invocation inv) {
  (void)inv;
  co_return fail(kNotImplemented);
}
Result<Json> print_page(ipc::Invocation& inv) {
  (void)inv;
  return fail(kNotImplemented);
}
Result<Json> set_confirm_before_quit(ipc::Invocation& inv) {
  (void)TRY(inv.boolean("value"));
  return fail(kNotImplemented);
}
Result<Json> set_keep_in_menu_bar(ipc::Invocation& inv) {
  (void)TRY(inv.boolean("value"));
  return fail(kNotImplemented);
}

}  // namespace tevra::commands
