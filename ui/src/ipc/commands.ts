// Every command the core answers: its name, the arguments the page sends and the answer.
// `call` is the only typed entry to the bridge; family wrappers in ipc/*.ts sit on it.
import type * as T from './types';
import type * as TT from './timeTypes';
import { rawInvoke, type Channel } from './bridge';
import { IpcError } from './errors';

type None = Record<string, never>;

export interface Commands {
  // Mail engine, operations and events
  mail_list_accounts: [None, T.AccountView[]];
  mail_list_mailboxes: [{ accountId: string }, T.MailboxView[]];
  mail_list_threads: [{ input: T.ListIn }, T.ThreadPage];
  mail_counts: [None, T.MailCounts];
  mail_get_thread: [{ threadId: string }, T.ThreadDetail | null];
  mail_search: [{ input: { query: T.SearchQuery; limit: number; accountId?: string } }, T.ThreadRow[]];
  mail_explain: [{ threadId: string }, T.ExplainAnswer];
  mail_apply_op: [{ input: T.OpIn }, T.OpApplied];
  mail_undo_op: [{ opId: string }, null];
  mail_list_failed_ops: [None, T.OpView[]];
  mail_retry_op: [{ opId: string }, null];
  mail_discard_op: [{ opId: string }, null];
  mail_apply_rule_existing: [{ ruleId: string; dryRun: boolean }, { count: number; opIds: string[] }];
  mail_set_foreground: [{ foreground: boolean }, null];
  mail_set_image_allow: [{ address: string; allow: boolean }, null];
  mail_subscribe: [{ onEvent: Channel }, null];
  // Mail reading
  mail_set_visible: [{ threadIds: string[] }, null];
  mail_open_folder: [{ mailboxId: string }, null];
  mail_backfill: [{ accountId: string }, null];
  mail_cancel_backfill: [{ accountId: string }, null];
  mail_set_reader_prefs: [{ prefs: T.ReaderPrefs }, null];
  mail_set_follow_up: [{ input: T.FollowUpIn }, null];
  mail_release_new_senders: [{ threadIds: string[] }, null];
  mail_unsubscribe_plan: [{ threadId: string; messageId: string }, T.UnsubscribeStep[]];
  mail_unsubscribe: [{ threadId: string; messageId: string; allowMailto: boolean }, T.UnsubscribeResult];
  mail_get_invite: [{ threadId: string; messageId: string }, T.InviteView | null];
  mail_rsvp: [{ threadId: string; messageId: string; answer: T.RsvpAnswer }, T.QueuedSend];
  mail_avatar: [{ email: string; name?: string; contactPhoto?: string }, T.Avatar];
  mail_attachment_file: [{ threadId: string; attachmentId: string }, T.AttachmentFile];
  mail_get_raw_message: [{ threadId: string; messageId: string }, string];
  // Composition, drafts and outbox
  mail_save_draft: [{ input: T.SaveDraftIn }, { draftId: string }];
  mail_get_draft: [{ draftId: string }, T.DraftRecord | null];
  mail_list_drafts: [{ accountId?: string }, T.DraftRecord[]];
  mail_discard_draft: [{ draftId: string }, null];
  mail_stage_attachment_bytes: [{ bytes: number[] }, string];
  mail_pick_attachments: [None, T.StagedFile[]];
  mail_unstage_attachment: [{ id: string }, null];
  mail_queue_send: [{ input: T.QueueSendIn }, T.QueueSendAnswer];
  mail_undo_send: [{ outboxId: string }, { draftId: string | null }];
  mail_list_outbox: [{ accountId?: string }, T.OutboxItem[]];
  mail_resend_unconfirmed: [{ outboxId: string }, boolean];
  mail_discard_unconfirmed: [{ outboxId: string }, { draftId: string | null }];
  mail_size_limit: [{ accountId: string }, number];
  mail_correspondents: [{ input: { prefix: string; limit: number } }, T.Correspondent[]];
  // Mail accounts, storage and the default mail application
  mail_connect_password: [{ input: T.PasswordConnectIn }, T.AccountView];
  mail_connect_oauth: [{ input: T.OAuthConnectIn }, T.AccountView];
  mail_search_server: [{ input: T.ServerSearchIn }, T.ServerSearchAnswer];
  mail_disconnect: [{ accountId: string; confirmed: boolean }, T.DisconnectAnswer];
  mail_set_history_depth: [{ accountId: string; depth: T.HistoryDepth }, T.AccountView];
  mail_sync_now: [{ accountId?: string }, null];
  mail_set_classify_items: [{ items: T.SettingsItem[] }, null];
  mail_forget_signed_in_user: [None, number];
  mail_storage_stats: [None, T.StorageStats[]];
  mail_set_disk_cap: [{ input: T.DiskCapIn }, null];
  mail_clear_attachments: [{ accountId: string }, number];
  mail_clear_downloaded: [{ accountId: string }, number];
  mail_is_default_app: [None, boolean];
  mail_make_default_app: [None, boolean];
  mail_take_mailto: [None, string[]];
  // Calendars
  calendar_google_oauth_start: [None, T.CalendarAccount];
  calendar_google_publish_booking_token: [{ accountId: string }, unknown];
  calendar_outlook_oauth_start: [None, T.CalendarAccount];
  calendar_outlook_events_sync: [{ accountId: string; timeMin: string; timeMax: string }, unknown[]];
  calendar_outlook_changes_sync: [
    { accountId: string; timeMin: string; timeMax: string; cursor?: string },
    T.OutlookChanges,
  ];
  calendar_caldav_discover: [{ serverUrl: string; username: string; password: string }, T.CaldavCalendar[]];
  calendar_caldav_save_credentials: [{ serverUrl: string; username: string; password: string }, string];
  calendar_caldav_delete_credentials: [{ serverUrl: string; username: string }, null];
  calendar_caldav_events_sync: [
    { serverUrl: string; username: string; calendarUrl: string; timeMin: string; timeMax: string },
    T.CaldavEvent[],
  ];
  calendar_ics_save_feed: [{ url: string }, string];
  calendar_ics_delete_feed: [{ feedId: string }, null];
  calendar_ics_fetch: [{ feedId: string }, { ics: string }];
  // Time tracking
  tt_start_tracking: [{ workspaceId: string }, null];
  tt_stop_tracking: [None, null];
  tt_get_tracking_status: [None, { isTracking: boolean }];
  tt_get_active_window: [None, T.ActiveWindow | null];
  tt_list: [{ workspaceId: string }, TT.TimeSnapshot];
  tt_upsert_entry: [{ entry: TT.TimeEntryRecord }, TT.TimeEntryRecord];
  tt_delete_entry: [{ entryId: string }, null];
  tt_upsert_category: [{ category: TT.TimeCategory }, TT.TimeCategory];
  tt_delete_category: [{ categoryId: string }, null];
  tt_upsert_project: [{ project: TT.TimeProject }, TT.TimeProject];
  tt_delete_project: [{ projectId: string }, null];
  tt_upsert_rule: [{ rule: TT.CategoryRule }, TT.CategoryRule];
  tt_delete_rule: [{ ruleId: string }, null];
  tt_upsert_focus_session: [{ session: TT.FocusSession }, TT.FocusSession];
  // Notes, local store and legacy import
  notes_list: [{ workspaceId: string }, T.NoteMeta[]];
  notes_get_doc_state: [{ workspaceId: string; noteId: string }, T.NoteDocState];
  local_store_get: [{ namespace: string; key: string }, unknown];
  local_store_set: [{ namespace: string; key: string; value: unknown }, null];
  local_store_remove: [{ namespace: string; key: string }, null];
  migration_import_legacy: [{ payload: { notes: unknown[] } }, T.LegacyImportAnswer];
  // D.I. runner and terminal
  di_runner_device: [None, string];
  di_runner_check: [{ claudePath?: string }, string];
  di_runner_set_key: [{ diId: string; key: string }, null];
  di_runner_has_key: [{ diId: string }, boolean];
  di_runner_forget_key: [{ diId: string }, null];
  di_runner_pick_folder: [{ diId: string }, string | null];
  di_runner_folder: [{ diId: string }, string | null];
  di_runner_clear_folder: [{ diId: string }, null];
  di_runner_start: [{ req: T.StartRequest }, null];
  di_runner_stop: [{ runId: string }, boolean];
  di_terminal_open: [{ req: T.TerminalRequest }, null];
  di_terminal_write: [{ runId: string; data: string }, null];
  di_terminal_resize: [{ runId: string; cols: number; rows: number }, null];
  di_terminal_close: [{ runId: string }, boolean];
  di_terminal_close_all: [None, null];
  // Cloud session, web bundles, window and system
  auth_set_cloud_session: [{ session: T.AuthSession | null }, null];
  bundle_check: [None, T.BundleCheck];
  bundle_apply: [None, { applied: boolean }];
  bundle_ack: [{ build: number }, boolean];
  open_external_url: [{ url: string }, null];
  default_mail_app: [None, unknown];
  open_default_mail_app: [None, unknown];
  window_toggle_fullscreen: [None, boolean];
  print_page: [None, null];
  set_confirm_before_quit: [{ value: boolean }, null];
  set_keep_in_menu_bar: [{ value: boolean }, null];
}

export type CommandName = keyof Commands;
export type Args<K extends CommandName> = Commands[K][0];
export type Answer<K extends CommandName> = Commands[K][1];

// The names at run time, in table order (the end-to-end command-table flow sends each one).
export const COMMAND_NAMES = [
  'mail_list_accounts', 'mail_list_mailboxes', 'mail_list_threads', 'mail_counts', 'mail_get_thread',
  'mail_search', 'mail_explain', 'mail_apply_op', 'mail_undo_op', 'mail_list_failed_ops', 'mail_retry_op',
  'mail_discard_op', 'mail_apply_rule_existing', 'mail_set_foreground', 'mail_set_image_allow', 'mail_subscribe',
  'mail_set_visible', 'mail_open_folder', 'mail_backfill', 'mail_cancel_backfill', 'mail_set_reader_prefs',
  'mail_set_follow_up', 'mail_release_new_senders', 'mail_unsubscribe_plan', 'mail_unsubscribe',
  'mail_get_invite', 'mail_rsvp', 'mail_avatar', 'mail_attachment_file', 'mail_get_raw_message',
  'mail_save_draft', 'mail_get_draft', 'mail_list_drafts', 'mail_discard_draft', 'mail_stage_attachment_bytes',
  'mail_pick_attachments', 'mail_unstage_attachment', 'mail_queue_send', 'mail_undo_send', 'mail_list_outbox',
  'mail_resend_unconfirmed', 'mail_discard_unconfirmed', 'mail_size_limit', 'mail_correspondents',
  'mail_connect_password', 'mail_connect_oauth', 'mail_search_server', 'mail_disconnect',
  'mail_set_history_depth', 'mail_sync_now', 'mail_set_classify_items', 'mail_forget_signed_in_user',
  'mail_storage_stats', 'mail_set_disk_cap', 'mail_clear_attachments', 'mail_clear_downloaded',
  'mail_is_default_app', 'mail_make_default_app', 'mail_take_mailto',
  'calendar_google_oauth_start', 'calendar_google_publish_booking_token', 'calendar_outlook_oauth_start',
  'calendar_outlook_events_sync', 'calendar_outlook_changes_sync', 'calendar_caldav_discover',
  'calendar_caldav_save_credentials', 'calendar_caldav_delete_credentials', 'calendar_caldav_events_sync',
  'calendar_ics_save_feed', 'calendar_ics_delete_feed', 'calendar_ics_fetch',
  'tt_start_tracking', 'tt_stop_tracking', 'tt_get_tracking_status', 'tt_get_active_window', 'tt_list',
  'tt_upsert_entry', 'tt_delete_entry', 'tt_upsert_category', 'tt_delete_category', 'tt_upsert_project',
  'tt_delete_project', 'tt_upsert_rule', 'tt_delete_rule', 'tt_upsert_focus_session',
  'notes_list', 'notes_get_doc_state', 'local_store_get', 'local_store_set', 'local_store_remove',
  'migration_import_legacy',
  'di_runner_device', 'di_runner_check', 'di_runner_set_key', 'di_runner_has_key', 'di_runner_forget_key',
  'di_runner_pick_folder', 'di_runner_folder', 'di_runner_clear_folder', 'di_runner_start', 'di_runner_stop',
  'di_terminal_open', 'di_terminal_write', 'di_terminal_resize', 'di_terminal_close', 'di_terminal_close_all',
  'auth_set_cloud_session', 'bundle_check', 'bundle_apply', 'bundle_ack', 'open_external_url',
  'default_mail_app', 'open_default_mail_app', 'window_toggle_fullscreen', 'print_page',
  'set_confirm_before_quit', 'set_keep_in_menu_bar',
] as const satisfies readonly CommandName[];

// Fails to compile when a declared command is missing from COMMAND_NAMES.
type Unlisted = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const everyCommandListed: [Unlisted] extends [never] ? true : Unlisted = true;
void everyCommandListed;

// Optional arguments are left out rather than sent as undefined or "".
function compact(args: object): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export async function call<K extends CommandName>(name: K, args: Args<K>): Promise<Answer<K>> {
  try {
    return (await rawInvoke(name, compact(args))) as Answer<K>;
  } catch (raw) {
    throw IpcError.from(raw, name);
  }
}
