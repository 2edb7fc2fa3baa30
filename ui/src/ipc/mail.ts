// Thin family wrappers over call().
import { call } from './commands';
import { rawInvoke } from './bridge';
import type * as T from './types';

export type MessageRef = Pick<T.MessageView, 'id'>;

export const mail = {
  listAccounts: () => call('mail_list_accounts', {}),
  listMailboxes: (accountId: string) => call('mail_list_mailboxes', { accountId }),
  listThreads: (input: T.ListIn) => call('mail_list_threads', { input }),
  counts: () => call('mail_counts', {}),
  getThread: (threadId: string) => call('mail_get_thread', { threadId }),
  search: (query: T.SearchQuery, accountId?: string) => call('mail_search', { input: { query, limit: 200, accountId } }),
  searchServer: (accountId: string, query: string) =>
    call('mail_search_server', { input: { accountId, query, limit: 50 } }),
  applyOp: (input: T.OpIn) => call('mail_apply_op', { input }),
  undoOp: (opId: string) => call('mail_undo_op', { opId }),
  listFailedOps: () => call('mail_list_failed_ops', {}),
  retryOp: (opId: string) => call('mail_retry_op', { opId }),
  discardOp: (opId: string) => call('mail_discard_op', { opId }),
  setForeground: (foreground: boolean) => call('mail_set_foreground', { foreground }),
  setImageAllow: (address: string, allow: boolean) => call('mail_set_image_allow', { address, allow }),
  setVisible: (threadIds: string[]) => call('mail_set_visible', { threadIds }),
  openFolder: (mailboxId: string) => call('mail_open_folder', { mailboxId }),
  backfill: (accountId: string) => call('mail_backfill', { accountId }),
  cancelBackfill: (accountId: string) => call('mail_cancel_backfill', { accountId }),
  setFollowUp: (threadId: string, dueMs: number | null) => call('mail_set_follow_up', { input: { threadId, dueMs } }),
  releaseNewSenders: (threadIds: string[]) => call('mail_release_new_senders', { threadIds }),
  // The reader commands name a message by its own id (MessageView.id), never by its Message-ID header:
  // they take the record so a caller can't hand over the wrong one.
  unsubscribePlan: (threadId: string, m: MessageRef) => call('mail_unsubscribe_plan', { threadId, messageId: m.id }),
  unsubscribe: (threadId: string, m: MessageRef, allowMailto: boolean) =>
    call('mail_unsubscribe', { threadId, messageId: m.id, allowMailto }),
  getInvite: (threadId: string, m: MessageRef) => call('mail_get_invite', { threadId, messageId: m.id }),
  rsvp: (threadId: string, m: MessageRef, answer: T.RsvpAnswer) => call('mail_rsvp', { threadId, messageId: m.id, answer }),
  avatar: (email: string, name?: string) => call('mail_avatar', { email, name }),
  attachmentFile: (threadId: string, attachmentId: string) => call('mail_attachment_file', { threadId, attachmentId }),
  rawMessage: (threadId: string, m: MessageRef) => call('mail_get_raw_message', { threadId, messageId: m.id }),
  explain: (threadId: string) => call('mail_explain', { threadId }),
  undoSend: (outboxId: string) => call('mail_undo_send', { outboxId }),
  listOutbox: () => call('mail_list_outbox', {}),
  resendUnconfirmed: (outboxId: string) => call('mail_resend_unconfirmed', { outboxId }),
  discardUnconfirmed: (outboxId: string) => call('mail_discard_unconfirmed', { outboxId }),
  listDrafts: () => call('mail_list_drafts', {}),
  connectPassword: (input: T.PasswordConnectIn) => call('mail_connect_password', { input }),
  connectOAuth: (input: T.OAuthConnectIn) => call('mail_connect_oauth', { input }),
  syncNow: (accountId?: string) => call('mail_sync_now', { accountId }),
  takeMailto: () => call('mail_take_mailto', {}),
};

export const system = {
  openExternalUrl: (url: string) => call('open_external_url', { url }),
  // The native save dialog, proposing `name`; the held file `from` is copied where the user chose.
  // The chosen path, or null when the dialog was cancelled.
  saveCopyAs: (from: string, name: string) =>
    rawInvoke('plugin:dialog|save', { options: { defaultPath: name }, copyFrom: from }) as Promise<string | null>,
  toggleFullscreen: () => call('window_toggle_fullscreen', {}),
  printPage: () => call('print_page', {}),
  setConfirmBeforeQuit: (value: boolean) => call('set_confirm_before_quit', { value }),
  setKeepInMenuBar: (value: boolean) => call('set_keep_in_menu_bar', { value }),
};

export const store = {
  get: <V>(namespace: string, key: string) => call('local_store_get', { namespace, key }) as Promise<V | null>,
  set: (namespace: string, key: string, value: unknown) => call('local_store_set', { namespace, key, value }),
  remove: (namespace: string, key: string) => call('local_store_remove', { namespace, key }),
};

export const auth = {
  setCloudSession: (session: T.AuthSession | null) => call('auth_set_cloud_session', { session }),
};

export const bundle = {
  ack: (build: number) => call('bundle_ack', { build }),
};
