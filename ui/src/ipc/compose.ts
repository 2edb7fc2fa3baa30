// Family wrappers for writing mail, the settings the core keeps, and web-bundle updates.
import { call } from './commands';
import type * as T from './types';

export const compose = {
  saveDraft: (input: T.SaveDraftIn) => call('mail_save_draft', { input }),
  getDraft: (draftId: string) => call('mail_get_draft', { draftId }),
  listDrafts: () => call('mail_list_drafts', {}),
  discardDraft: (draftId: string) => call('mail_discard_draft', { draftId }),
  stageBytes: (bytes: number[]) => call('mail_stage_attachment_bytes', { bytes }),
  pickAttachments: () => call('mail_pick_attachments', {}),
  unstage: (id: string) => call('mail_unstage_attachment', { id }),
  queueSend: (input: T.QueueSendIn) => call('mail_queue_send', { input }),
  undoSend: (outboxId: string) => call('mail_undo_send', { outboxId }),
  listOutbox: () => call('mail_list_outbox', {}),
  resendUnconfirmed: (outboxId: string) => call('mail_resend_unconfirmed', { outboxId }),
  discardUnconfirmed: (outboxId: string) => call('mail_discard_unconfirmed', { outboxId }),
  sizeLimit: (accountId: string) => call('mail_size_limit', { accountId }),
  correspondents: (prefix: string, limit = 8) => call('mail_correspondents', { input: { prefix, limit } }),
  takeMailto: () => call('mail_take_mailto', {}),
};

export const settings = {
  setHistoryDepth: (accountId: string, depth: T.HistoryDepth) => call('mail_set_history_depth', { accountId, depth }),
  syncNow: (accountId: string) => call('mail_sync_now', { accountId }),
  disconnect: (accountId: string, confirmed: boolean) => call('mail_disconnect', { accountId, confirmed }),
  forgetSignedInUser: () => call('mail_forget_signed_in_user', {}),
  setReaderPrefs: (prefs: T.ReaderPrefs) => call('mail_set_reader_prefs', { prefs }),
  setClassifyItems: (items: T.SettingsItem[]) => call('mail_set_classify_items', { items }),
  applyRuleExisting: (ruleId: string, dryRun: boolean) => call('mail_apply_rule_existing', { ruleId, dryRun }),
  storageStats: () => call('mail_storage_stats', {}),
  setDiskCap: (accountId: string, bytes: number) => call('mail_set_disk_cap', { input: { accountId, bytes } }),
  clearAttachments: (accountId: string) => call('mail_clear_attachments', { accountId }),
  clearDownloaded: (accountId: string) => call('mail_clear_downloaded', { accountId }),
  isDefaultApp: () => call('mail_is_default_app', {}),
  makeDefaultApp: () => call('mail_make_default_app', {}),
  setConfirmBeforeQuit: (value: boolean) => call('set_confirm_before_quit', { value }),
  setKeepInMenuBar: (value: boolean) => call('set_keep_in_menu_bar', { value }),
};

export const bundles = {
  check: () => call('bundle_check', {}),
  apply: () => call('bundle_apply', {}),
  ack: (build: number) => call('bundle_ack', { build }),
};
