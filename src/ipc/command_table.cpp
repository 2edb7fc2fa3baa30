// The table of the page's commands: every command name, its kind and its body.
#include "ipc/command_table.h"

#include <unordered_map>

namespace tevra::commands {

// Each family's bodies live in src/commands/<family>.cpp.
// mail engine, operations and rules (src/commands/mail_engine.cpp)
Result<Json> mail_list_accounts(ipc::Invocation& inv);
// Bodies declared with `Invocation&` have the SyncBody shape: they borrow the caller's invocation
// and must have their result or failure ready when they return. Nothing in this signature keeps
// the invocation alive afterwards, so a body must not hold on to the reference for work that goes
// on later.
Result<Json> mail_list_mailboxes(ipc::Invocation& inv);
// A declaration is all the table below needs, since it only takes addresses. The definition must
// sit in tevra::commands with the same parameter type; a reference here and a value there are two
// different functions, and linking then fails with an unresolved symbol.
Result<Json> mail_list_threads(ipc::Invocation& inv);
Result<Json> mail_counts(ipc::Invocation& inv);
Result<Json> mail_get_thread(ipc::Invocation& inv);
Result<Json> mail_search(ipc::Invocation& inv);
Result<Json> mail_explain(ipc::Invocation& inv);
// The operation commands from here to mail_discard_op are plain functions, so none of them can
// co_await; whatever they do inside the call holds up the handler that made it.
Result<Json> mail_apply_op(ipc::Invocation& inv);
Result<Json> mail_undo_op(ipc::Invocation& inv);
Result<Json> mail_list_failed_ops(ipc::Invocation& inv);
Result<Json> mail_retry_op(ipc::Invocation& inv);
Result<Json> mail_discard_op(ipc::Invocation& inv);
// The one coroutine of this family. It takes the Invocation by value because a coroutine frame
// keeps its own copy of a value parameter, but for a reference only the reference itself, and the
// caller's object may be gone once the coroutine has been suspended.
boost::asio::awaitable<Result<Json>> mail_apply_rule_existing(ipc::Invocation inv);
// Changing a command's kind takes three edits that must agree: the definition in its family's
// file, the declaration here, and the table row with both its kind and the slot that holds the
// pointer.
Result<Json> mail_set_foreground(ipc::Invocation& inv);
Result<Json> mail_set_image_allow(ipc::Invocation& inv);
// mail events (src/commands/mail_events.cpp)
Result<Json> mail_subscribe(ipc::Invocation& inv);
// mail reading (src/commands/mail_reader.cpp)
Result<Json> mail_set_visible(ipc::Invocation& inv);
// The order of the declarations has no effect on lookup, but it matches the order of the table's
// rows, so a forgotten row shows up when the two lists are read side by side.
Result<Json> mail_open_folder(ipc::Invocation& inv);
Result<Json> mail_backfill(ipc::Invocation& inv);
Result<Json> mail_cancel_backfill(ipc::Invocation& inv);
Result<Json> mail_set_reader_prefs(ipc::Invocation& inv);
Result<Json> mail_set_follow_up(ipc::Invocation& inv);
Result<Json> mail_release_new_senders(ipc::Invocation& inv);
// Plan and action are separate commands of different kinds: this one answers within the handler
// call, mail_unsubscribe is a coroutine. Although one name begins with the other, the lookup
// compares whole names and cannot mix them up.
Result<Json> mail_unsubscribe_plan(ipc::Invocation& inv);
// Calling a coroutine body only creates it. A Boost.Asio awaitable starts suspended, so nothing in
// the body runs until the result is awaited or spawned; dropping the returned object drops the
// command.
boost::asio::awaitable<Result<Json>> mail_unsubscribe(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> mail_get_invite(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> mail_rsvp(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> mail_avatar(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> mail_attachment_file(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> mail_get_raw_message(ipc::Invocation inv);
// composition, drafts and outbox (src/commands/mail_compose.cpp)
Result<Json> mail_save_draft(ipc::Invocation& inv);
Result<Json> mail_get_draft(ipc::Invocation& inv);
Result<Json> mail_list_drafts(ipc::Invocation& inv);
Result<Json> mail_discard_draft(ipc::Invocation& inv);
Result<Json> mail_stage_attachment_bytes(ipc::Invocation& inv);
// The only coroutine among the composition commands, so it can suspend while it waits and need not
// keep a handler call open. Its neighbours that stage and unstage attachments answer directly.
boost::asio::awaitable<Result<Json>> mail_pick_attachments(ipc::Invocation inv);
Result<Json> mail_unstage_attachment(ipc::Invocation& inv);
// Queueing and undoing a send are both plain functions, so the page gets each outcome as the
// direct answer to its call.
Result<Json> mail_queue_send(ipc::Invocation& inv);
Result<Json> mail_undo_send(ipc::Invocation& inv);
Result<Json> mail_list_outbox(ipc::Invocation& inv);
Result<Json> mail_resend_unconfirmed(ipc::Invocation& inv);
Result<Json> mail_discard_unconfirmed(ipc::Invocation& inv);
Result<Json> mail_size_limit(ipc::Invocation& inv);
Result<Json> mail_correspondents(ipc::Invocation& inv);
// mail accounts and storage (src/commands/mail_accounts.cpp)
boost::asio::awaitable<Result<Json>> mail_connect_password(ipc::Invocation inv);
// Connecting and searching the server are coroutines while mail_disconnect is not. A family does
// not settle the kind, so a dispatcher has to go by each row's kind.
boost::asio::awaitable<Result<Json>> mail_connect_oauth(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> mail_search_server(ipc::Invocation inv);
Result<Json> mail_disconnect(ipc::Invocation& inv);
Result<Json> mail_set_history_depth(ipc::Invocation& inv);
Result<Json> mail_sync_now(ipc::Invocation& inv);
Result<Json> mail_set_classify_items(ipc::Invocation& inv);
// The only coroutine between mail_disconnect and mail_clear_downloaded. Its row fills the last
// slot with the pointer, where the rows around it fill the third.
boost::asio::awaitable<Result<Json>> mail_forget_signed_in_user(ipc::Invocation inv);
Result<Json> mail_storage_stats(ipc::Invocation& inv);
Result<Json> mail_set_disk_cap(ipc::Invocation& inv);
Result<Json> mail_clear_attachments(ipc::Invocation& inv);
Result<Json> mail_clear_downloaded(ipc::Invocation& inv);
// default mail application (src/commands/mail_app.cpp)
Result<Json> mail_is_default_app(ipc::Invocation& inv);
Result<Json> mail_make_default_app(ipc::Invocation& inv);
Result<Json> mail_take_mailto(ipc::Invocation& inv);
// calendars (Google, Outlook) (src/commands/calendar.cpp)
boost::asio::awaitable<Result<Json>> calendar_google_oauth_start(ipc::Invocation inv);
// From the calendars down to di_runner_check every body is a coroutine; di_runner_set_key is the
// first plain function after them.
boost::asio::awaitable<Result<Json>> calendar_google_publish_booking_token(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_oauth_start(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_events_sync(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_changes_sync(ipc::Invocation inv);
// CalDAV (src/commands/caldav.cpp)
boost::asio::awaitable<Result<Json>> calendar_caldav_discover(ipc::Invocation inv);
// The Result sits inside the awaitable, so an ordinary failure arrives as a value once the
// coroutine completes. An exception that leaves the body takes a different path and is not turned
// into a Result by this signature.
boost::asio::awaitable<Result<Json>> calendar_caldav_save_credentials(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_delete_credentials(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_events_sync(ipc::Invocation inv);
// ICS feeds (src/commands/calendar_feed.cpp)
boost::asio::awaitable<Result<Json>> calendar_ics_save_feed(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_delete_feed(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_fetch(ipc::Invocation inv);
// time tracking (src/commands/timetracking.cpp)
boost::asio::awaitable<Result<Json>> tt_start_tracking(ipc::Invocation inv);
// Coroutines spawned separately can interleave wherever they suspend. A body here cannot take it
// for granted that a start or stop requested earlier has run to its end.
boost::asio::awaitable<Result<Json>> tt_stop_tracking(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_get_tracking_status(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_get_active_window(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_list(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_entry(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_entry(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_category(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_category(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_project(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_project(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_rule(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_rule(ipc::Invocation inv);
// Entries, categories, projects and rules each have an upsert and a delete; focus sessions have
// only this upsert. A page asking for "tt_delete_focus_session" would get a null pointer from
// find_command.
boost::asio::awaitable<Result<Json>> tt_upsert_focus_session(ipc::Invocation inv);
// notes (src/commands/notes.cpp)
boost::asio::awaitable<Result<Json>> notes_list(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> notes_get_doc_state(ipc::Invocation inv);
// local store (src/commands/local_store.cpp)
boost::asio::awaitable<Result<Json>> local_store_get(ipc::Invocation inv);
// Read, write and removal are all coroutines, so a caller that needs to read its own write has to
// wait for the write's answer before it asks.
boost::asio::awaitable<Result<Json>> local_store_set(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> local_store_remove(ipc::Invocation inv);
// legacy import (src/commands/migration.cpp)
boost::asio::awaitable<Result<Json>> migration_import_legacy(ipc::Invocation inv);
// D.I. runner (src/commands/di_runner.cpp)
boost::asio::awaitable<Result<Json>> di_runner_device(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> di_runner_check(ipc::Invocation inv);
// The three key commands are plain functions, like set_runner_key, has_runner_key and
// forget_runner_key in di_runner/runner_key.h, which return their results directly and leave
// nothing to await.
Result<Json> di_runner_set_key(ipc::Invocation& inv);
Result<Json> di_runner_has_key(ipc::Invocation& inv);
Result<Json> di_runner_forget_key(ipc::Invocation& inv);
// Picking a folder is a coroutine, while reading and clearing the chosen one are plain calls, so
// the three rows differ in kind although they concern the same setting.
boost::asio::awaitable<Result<Json>> di_runner_pick_folder(ipc::Invocation inv);
Result<Json> di_runner_folder(ipc::Invocation& inv);
Result<Json> di_runner_clear_folder(ipc::Invocation& inv);
// A plain function cannot stay open for the length of an agent run without blocking its handler.
// start_di_run fits this shape: it returns a Status, and the run's output and exit are reported
// later by its threads.
Result<Json> di_runner_start(ipc::Invocation& inv);
// Stopping fits a plain call as well, because terminate_di_run only sends the signal and leaves
// the reaping to the run's waiter. An answer to a stop therefore need not mean that the exit has
// been reported.
Result<Json> di_runner_stop(ipc::Invocation& inv);
// D.I. terminal (src/commands/di_terminal.cpp)
Result<Json> di_terminal_open(ipc::Invocation& inv);
// Terminal take-overs are refused on this platform, yet the five terminal commands keep their
// declarations and rows, so their names still resolve to a body that can answer instead of being
// unknown commands.
Result<Json> di_terminal_write(ipc::Invocation& inv);
Result<Json> di_terminal_resize(ipc::Invocation& inv);
Result<Json> di_terminal_close(ipc::Invocation& inv);
Result<Json> di_terminal_close_all(ipc::Invocation& inv);
// cloud session (src/commands/auth.cpp)
boost::asio::awaitable<Result<Json>> auth_set_cloud_session(ipc::Invocation inv);
// web bundles (src/commands/bundle.cpp)
boost::asio::awaitable<Result<Json>> bundle_check(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> bundle_apply(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> bundle_ack(ipc::Invocation inv);
// system (src/commands/system.cpp)
boost::asio::awaitable<Result<Json>> open_external_url(ipc::Invocation inv);
// Not to be confused with mail_is_default_app and mail_make_default_app, which are plain functions
// of another family; the similar names lead to separate bodies in separate files.
boost::asio::awaitable<Result<Json>> default_mail_app(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> open_default_mail_app(ipc::Invocation inv);
// window (src/commands/window.cpp)
boost::asio::awaitable<Result<Json>> window_toggle_fullscreen(ipc::Invocation inv);
// The remaining window commands are plain functions, unlike mail fullscreen's neighbour above
// them, window_toggle_fullscreen, which is a coroutine.
Result<Json> print_page(ipc::Invocation& inv);
Result<Json> set_confirm_before_quit(ipc::Invocation& inv);
Result<Json> set_keep_in_menu_bar(ipc::Invocation& inv);

}  // namespace tevra::commands

namespace tevra::ipc {

namespace {

// Each row holds the name the page sends, the kind, the synchronous body and the asynchronous
// body, with exactly one of the two pointers set. For example, mail_search is Sync with its
// pointer third and null last, while mail_rsvp is Async with null third and its pointer last. The
// compiler rejects a body put in the wrong slot, because the pointer types differ, but it does not
// compare the kind with the slot in use: a row marked Sync whose only pointer is the asynchronous
// one would still build. Keep the two in step by hand.
const CommandEntry kCommands[] = {
    {"mail_list_accounts", CommandKind::Sync, &commands::mail_list_accounts, nullptr},
    {"mail_list_mailboxes", CommandKind::Sync, &commands::mail_list_mailboxes, nullptr},
    {"mail_list_threads", CommandKind::Sync, &commands::mail_list_threads, nullptr},
    {"mail_counts", CommandKind::Sync, &commands::mail_counts, nullptr},
    {"mail_get_thread", CommandKind::Sync, &commands::mail_get_thread, nullptr},
    {"mail_search", CommandKind::Sync, &commands::mail_search, nullptr},
    {"mail_explain", CommandKind::Sync, &commands::mail_explain, nullptr},
    {"mail_apply_op", CommandKind::Sync, &commands::mail_apply_op, nullptr},
    {"mail_undo_op", CommandKind::Sync, &commands::mail_undo_op, nullptr},
    {"mail_list_failed_ops", CommandKind::Sync, &commands::mail_list_failed_ops, nullptr},
    {"mail_retry_op", CommandKind::Sync, &commands::mail_retry_op, nullptr},
    {"mail_discard_op", CommandKind::Sync, &commands::mail_discard_op, nullptr},
    {"mail_apply_rule_existing", CommandKind::Async, nullptr, &commands::mail_apply_rule_existing},
    {"mail_set_foreground", CommandKind::Sync, &commands::mail_set_foreground, nullptr},
    {"mail_set_image_allow", CommandKind::Sync, &commands::mail_set_image_allow, nullptr},
    {"mail_subscribe", CommandKind::Sync, &commands::mail_subscribe, nullptr},
    {"mail_set_visible", CommandKind::Sync, &commands::mail_set_visible, nullptr},
    {"mail_open_folder", CommandKind::Sync, &commands::mail_open_folder, nullptr},
    {"mail_backfill", CommandKind::Sync, &commands::mail_backfill, nullptr},
    {"mail_cancel_backfill", CommandKind::Sync, &commands::mail_cancel_backfill, nullptr},
    {"mail_set_reader_prefs", CommandKind::Sync, &commands::mail_set_reader_prefs, nullptr},
    {"mail_set_follow_up", CommandKind::Sync, &commands::mail_set_follow_up, nullptr},
    {"mail_release_new_senders", CommandKind::Sync, &commands::mail_release_new_senders, nullptr},
    {"mail_unsubscribe_plan", CommandKind::Sync, &commands::mail_unsubscribe_plan, nullptr},
    {"mail_unsubscribe", CommandKind::Async, nullptr, &commands::mail_unsubscribe},
    {"mail_get_invite", CommandKind::Async, nullptr, &commands::mail_get_invite},
    {"mail_rsvp", CommandKind::Async, nullptr, &commands::mail_rsvp},
    {"mail_avatar", CommandKind::Async, nullptr, &commands::mail_avatar},
    {"mail_attachment_file", CommandKind::Async, nullptr, &commands::mail_attachment_file},
    {"mail_get_raw_message", CommandKind::Async, nullptr, &commands::mail_get_raw_message},
    {"mail_save_draft", CommandKind::Sync, &commands::mail_save_draft, nullptr},
    {"mail_get_draft", CommandKind::Sync, &commands::mail_get_draft, nullptr},
    {"mail_list_drafts", CommandKind::Sync, &commands::mail_list_drafts, nullptr},
    {"mail_discard_draft", CommandKind::Sync, &commands::mail_discard_draft, nullptr},
    {"mail_stage_attachment_bytes", CommandKind::Sync, &commands::mail_stage_attachment_bytes, nullptr},
    {"mail_pick_attachments", CommandKind::Async, nullptr, &commands::mail_pick_attachments},
    {"mail_unstage_attachment", CommandKind::Sync, &commands::mail_unstage_attachment, nullptr},
    {"mail_queue_send", CommandKind::Sync, &commands::mail_queue_send, nullptr},
    {"mail_undo_send", CommandKind::Sync, &commands::mail_undo_send, nullptr},
    {"mail_list_outbox", CommandKind::Sync, &commands::mail_list_outbox, nullptr},
    {"mail_resend_unconfirmed", CommandKind::Sync, &commands::mail_resend_unconfirmed, nullptr},
    {"mail_discard_unconfirmed", CommandKind::Sync, &commands::mail_discard_unconfirmed, nullptr},
    {"mail_size_limit", CommandKind::Sync, &commands::mail_size_limit, nullptr},
    {"mail_correspondents", CommandKind::Sync, &commands::mail_correspondents, nullptr},
    {"mail_connect_password", CommandKind::Async, nullptr, &commands::mail_connect_password},
    {"mail_connect_oauth", CommandKind::Async, nullptr, &commands::mail_connect_oauth},
    {"mail_search_server", CommandKind::Async, nullptr, &commands::mail_search_server},
    {"mail_disconnect", CommandKind::Sync, &commands::mail_disconnect, nullptr},
    {"mail_set_history_depth", CommandKind::Sync, &commands::mail_set_history_depth, nullptr},
    {"mail_sync_now", CommandKind::Sync, &commands::mail_sync_now, nullptr},
    {"mail_set_classify_items", CommandKind::Sync, &commands::mail_set_classify_items, nullptr},
    {"mail_forget_signed_in_user", CommandKind::Async, nullptr, &commands::mail_forget_signed_in_user},
    {"mail_storage_stats", CommandKind::Sync, &commands::mail_storage_stats, nullptr},
    {"mail_set_disk_cap", CommandKind::Sync, &commands::mail_set_disk_cap, nullptr},
    {"mail_clear_attachments", CommandKind::Sync, &commands::mail_clear_attachments, nullptr},
    {"mail_clear_downloaded", CommandKind::Sync, &commands::mail_clear_downloaded, nullptr},
    {"mail_is_default_app", CommandKind::Sync, &commands::mail_is_default_app, nullptr},
    {"mail_make_default_app", CommandKind::Sync, &commands::mail_make_default_app, nullptr},
    {"mail_take_mailto", CommandKind::Sync, &commands::mail_take_mailto, nullptr},
    {"calendar_google_oauth_start", CommandKind::Async, nullptr, &commands::calendar_google_oauth_start},
    {"calendar_google_publish_booking_token", CommandKind::Async, nullptr, &commands::calendar_google_publish_booking_token},
    {"calendar_outlook_oauth_start", CommandKind::Async, nullptr, &commands::calendar_outlook_oauth_start},
    {"calendar_outlook_events_sync", CommandKind::Async, nullptr, &commands::calendar_outlook_events_sync},
    {"calendar_outlook_changes_sync", CommandKind::Async, nullptr, &commands::calendar_outlook_changes_sync},
    {"calendar_caldav_discover", CommandKind::Async, nullptr, &commands::calendar_caldav_discover},
    {"calendar_caldav_save_credentials", CommandKind::Async, nullptr, &commands::calendar_caldav_save_credentials},
    {"calendar_caldav_delete_credentials", CommandKind::Async, nullptr, &commands::calendar_caldav_delete_credentials},
    {"calendar_caldav_events_sync", CommandKind::Async, nullptr, &commands::calendar_caldav_events_sync},
    {"calendar_ics_save_feed", CommandKind::Async, nullptr, &commands::calendar_ics_save_feed},
    {"calendar_ics_delete_feed", CommandKind::Async, nullptr, &commands::calendar_ics_delete_feed},
    {"calendar_ics_fetch", CommandKind::Async, nullptr, &commands::calendar_ics_fetch},
    {"tt_start_tracking", CommandKind::Async, nullptr, &commands::tt_start_tracking},
    {"tt_stop_tracking", CommandKind::Async, nullptr, &commands::tt_stop_tracking},
    {"tt_get_tracking_status", CommandKind::Async, nullptr, &commands::tt_get_tracking_status},
    {"tt_get_active_window", CommandKind::Async, nullptr, &commands::tt_get_active_window},
    {"tt_list", CommandKind::Async, nullptr, &commands::tt_list},
    {"tt_upsert_entry", CommandKind::Async, nullptr, &commands::tt_upsert_entry},
    {"tt_delete_entry", CommandKind::Async, nullptr, &commands::tt_delete_entry},
    {"tt_upsert_category", CommandKind::Async, nullptr, &commands::tt_upsert_category},
    {"tt_delete_category", CommandKind::Async, nullptr, &commands::tt_delete_category},
    {"tt_upsert_project", CommandKind::Async, nullptr, &commands::tt_upsert_project},
    {"tt_delete_project", CommandKind::Async, nullptr, &commands::tt_delete_project},
    {"tt_upsert_rule", CommandKind::Async, nullptr, &commands::tt_upsert_rule},
    {"tt_delete_rule", CommandKind::Async, nullptr, &commands::tt_delete_rule},
    {"tt_upsert_focus_session", CommandKind::Async, nullptr, &commands::tt_upsert_focus_session},
    {"notes_list", CommandKind::Async, nullptr, &commands::notes_list},
    {"notes_get_doc_state", CommandKind::Async, nullptr, &commands::notes_get_doc_state},
    {"local_store_get", CommandKind::Async, nullptr, &commands::local_store_get},
    {"local_store_set", CommandKind::Async, nullptr, &commands::local_store_set},
    {"local_store_remove", CommandKind::Async, nullptr, &commands::local_store_remove},
    {"migration_import_legacy", CommandKind::Async, nullptr, &commands::migration_import_legacy},
    {"di_runner_device", CommandKind::Async, nullptr, &commands::di_runner_device},
    {"di_runner_check", CommandKind::Async, nullptr, &commands::di_runner_check},
    {"di_runner_set_key", CommandKind::Sync, &commands::di_runner_set_key, nullptr},
    {"di_runner_has_key", CommandKind::Sync, &commands::di_runner_has_key, nullptr},
    {"di_runner_forget_key", CommandKind::Sync, &commands::di_runner_forget_key, nullptr},
    {"di_runner_pick_folder", CommandKind::Async, nullptr, &commands::di_runner_pick_folder},
    {"di_runner_folder", CommandKind::Sync, &commands::di_runner_folder, nullptr},
    {"di_runner_clear_folder", CommandKind::Sync, &commands::di_runner_clear_folder, nullptr},
    {"di_runner_start", CommandKind::Sync, &commands::di_runner_start, nullptr},
    {"di_runner_stop", CommandKind::Sync, &commands::di_runner_stop, nullptr},
    {"di_terminal_open", CommandKind::Sync, &commands::di_terminal_open, nullptr},
    {"di_terminal_write", CommandKind::Sync, &commands::di_terminal_write, nullptr},
    {"di_terminal_resize", CommandKind::Sync, &commands::di_terminal_resize, nullptr},
    {"di_terminal_close", CommandKind::Sync, &commands::di_terminal_close, nullptr},
    {"di_terminal_close_all", CommandKind::Sync, &commands::di_terminal_close_all, nullptr},
    {"auth_set_cloud_session", CommandKind::Async, nullptr, &commands::auth_set_cloud_session},
    {"bundle_check", CommandKind::Async, nullptr, &commands::bundle_check},
    {"bundle_apply", CommandKind::Async, nullptr, &commands::bundle_apply},
    {"bundle_ack", CommandKind::Async, nullptr, &commands::bundle_ack},
    {"open_external_url", CommandKind::Async, nullptr, &commands::open_external_url},
    {"default_mail_app", CommandKind::Async, nullptr, &commands::default_mail_app},
    {"open_default_mail_app", CommandKind::Async, nullptr, &commands::open_default_mail_app},
    {"window_toggle_fullscreen", CommandKind::Async, nullptr, &commands::window_toggle_fullscreen},
    {"print_page", CommandKind::Sync, &commands::print_page, nullptr},
    {"set_confirm_before_quit", CommandKind::Sync, &commands::set_confirm_before_quit, nullptr},
    {"set_keep_in_menu_bar", CommandKind::Sync, &commands::set_keep_in_menu_bar, nullptr},
};

}  // namespace

// The span takes its length from the array's type, so a new row is included without a count to
// update. It views the static table in row order and stays valid for the whole program; the caller
// owns nothing.
std::span<const CommandEntry> all_commands() { return kCommands; }

// Returns the table's own row, or null for an unknown name, so callers must test the pointer
// before they read the kind. "mail_search" finds its row; "Mail_Search" and "mail_search " with a
// trailing space do not. The index is built on the first call, and C++ guarantees that threads
// arriving together wait for that one initialisation.
const CommandEntry* find_command(std::string_view name) {
  // Exact, case-sensitive match of the whole name.
  static const auto* index = [] {
    // The map is never deleted, so no destructor runs for it at exit and a lookup made late in
    // shutdown still finds it whole. The string_view keys own no text; that works because the
    // names they view belong to the static table.
    auto* map = new std::unordered_map<std::string_view, const CommandEntry*>();
    // The loop variable must be a reference: &c is then the address of the row in kCommands, where
    // a copy would leave dangling pointers. emplace keeps the first of two equal names, so a
    // duplicate row would still be listed by all_commands but never be found here.
    for (const auto& c : kCommands) map->emplace(c.name, &c);
    // After this the map is only read, through a pointer to const, so concurrent lookups need no
    // lock.
    return map;
  }();
  // The argument is only hashed and compared during the call, so a view into a temporary string or
  // a request buffer is enough.
  auto it = index->find(name);
  // The pointer leads to the row itself, not into the map, and so has the table's lifetime.
  return it == index->end() ? nullptr : it->second;
}

}  // namespace tevra::ipc
