// Records exchanged with the core, with the core's camelCase keys.

export type Provider = 'gmail' | 'google_workspace' | 'icloud' | 'outlook' | 'imap';
export type SyncState = 'idle' | 'first_sync' | 'syncing' | 'backfilling' | 'offline' | 'reconnect' | 'error';
export type MailboxRole = 'inbox' | 'sent' | 'drafts' | 'archive' | 'all' | 'trash' | 'spam' | 'custom';
export type HistoryDepth = 'threeMonths' | 'sixMonths' | 'twelveMonths' | 'everything';
export type TabKindName = 'personal' | 'newsletters' | 'notifications' | 'custom';

export interface AuthUser {
  id: string;
  email?: string | null;
}
export interface AuthSession {
  accessToken: string;
  refreshToken?: string | null;
  user: AuthUser;
  expiresAt?: number | null;
}

export interface AccountView {
  id: string;
  address: string;
  displayName: string;
  provider: Provider;
  hue: number;
  syncState: SyncState;
  backfillProgress: number | null;
  lastError: string | null;
  historyDepth: HistoryDepth;
  lastSyncedMs: number | null;
  push: boolean | null;
  // Every folder holds the whole chosen history: older mail would fetch nothing.
  historyHeld: boolean;
  // Messages the server lists but keeps back; the core asks for them again until they come.
  withheldCount: number;
  // Of those, the messages whose own fetch makes the server drop the connection: asked for again less
  // and less often.
  withheldBreaking: number;
  // The id of the folder a backfill under way waits for while the server holds it back; else null.
  backfillWaitsOn: string | null;
}

export interface MailboxView {
  id: string;
  accountId: string;
  name: string;
  path: string;
  role: MailboxRole;
  unread: number;
  total: number;
  // The server's words the last time it refused this folder; null while the folder works.
  lastError: string | null;
  // A try of the folder the user asked for (opening it, Try now) while it carries a fault, not run yet.
  tryPending: boolean;
}

export type ViewIn =
  | { kind: 'unified'; role: MailboxRole }
  | { kind: 'mailbox'; mailboxId: string }
  | { kind: 'snoozed' }
  | { kind: 'followups' }
  | { kind: 'new_senders' }
  | { kind: 'outbox' };

export interface TabIn {
  kind: TabKindName;
  customTabId?: string;
}
export interface ListCursor {
  lastDateMs: number;
  threadId: string;
}
export interface ListIn {
  view: ViewIn;
  tab?: TabIn;
  after?: ListCursor;
  limit: number;
}

export interface Address {
  name: string;
  email: string;
}

export interface ThreadRow {
  threadId: string;
  accountId: string;
  subject: string;
  snippet: string;
  senders: Address[];
  lastDateMs: number;
  messageCount: number;
  unread: boolean;
  pinned: boolean;
  hasAttachments: boolean;
  hasInvite: boolean;
  tab: TabKindName;
  priority: boolean;
  muted: boolean;
  snoozedUntilMs: number | null;
  followUpAtMs: number | null;
  returnReason: 'reply' | 'snooze' | null;
  outboxState: string | null;
}
export interface ThreadPage {
  rows: ThreadRow[];
  next: ListCursor | null;
}

export interface AttachmentView {
  id: string;
  filename: string;
  mime: string;
  size: number;
  isInline: boolean;
  contentId: string | null;
  // size is the held file's own; false: estimated from the server's count until it is fetched.
  sizeExact: boolean;
}
// too_large: the server's answer for it is more than Tevra reads; only its headers and preview are known.
export type BodyState = 'none' | 'text_only' | 'full' | 'evicted' | 'too_large';
// Why a body is missing, as its last fetch found: the server answered without it and still lists it,
// it was deleted on the server, it is more than Tevra reads, the server couldn't be reached, or
// another failure.
export type BodyMissing = 'not_sent' | 'gone' | 'too_large' | 'offline' | 'failed';
export interface MessageView {
  // The message's own id: the one the reader commands take as `messageId`.
  id: string;
  // The RFC Message-ID header ("" when the message has none), for threading replies.
  messageId: string;
  from: Address;
  to: Address[];
  cc: Address[];
  dateMs: number;
  subject: string;
  snippet: string;
  unread: boolean;
  bodyState: BodyState;
  html: string | null;
  text: string | null;
  quoteOffset: number | null;
  trackerCount: number;
  attachments: AttachmentView[];
  listUnsubscribe: string | null;
  hasInvite: boolean;
  // The server's size of the whole message, in bytes.
  size: number;
  // Why the body is missing, with the fetch's own words; null while nothing is known.
  bodyMissing?: BodyMissing | null;
  bodyMissingWords?: string | null;
}
export interface ThreadDetail {
  row: ThreadRow;
  messages: MessageView[];
  imagesAllowed: boolean;
}

// One of the user's actions still on its way to the server that has failed at least once: which it
// is, and why it waits.
export interface WaitingOp {
  opId: string;
  kind: OpKind;
  // The subject of its first conversation; null when none is stored.
  subject: string | null;
  attempts: number;
  // The core's words for its last failure.
  lastError: string;
  // Its next try comes no sooner.
  notBeforeMs: number;
}

export interface MailCounts {
  byViewKey: Record<string, number>;
  badge: number;
  outbox: number;
  pendingOps: number;
  // The oldest of the pending actions that have failed at least once (a few; pendingOps counts all).
  waitingOps: WaitingOp[];
}

export interface SearchQuery {
  words?: string[];
  from?: string[];
  to?: string[];
  subject?: string[];
  hasAttachment?: boolean;
  isUnread?: boolean;
  isPinned?: boolean;
  inRole?: MailboxRole;
  inMailboxId?: string;
  beforeMs?: number;
  afterMs?: number;
  accountId?: string;
  limit?: number;
}

export type OpKind =
  | 'done' | 'undone' | 'move' | 'delete' | 'restore' | 'mark_read' | 'mark_unread' | 'pin' | 'unpin'
  | 'snooze' | 'unsnooze' | 'mute' | 'unmute' | 'spam' | 'not_spam' | 'label_add' | 'label_remove' | 'block_sender';
export interface OpArgsIn {
  label?: string;
  mailboxId?: string;
  untilMs?: number;
  destination?: string;
}
export interface OpIn {
  kind: OpKind;
  threadIds: string[];
  args?: OpArgsIn;
}
export interface OpApplied {
  opIds: string[];
  undoUntilMs: number;
}
export interface OpView {
  opId: string;
  kind: OpKind;
  threadIds: string[];
  state: string;
  attempts: number;
  lastError: string | null;
  createdAtMs: number;
  subject: string | null;
  targetName: string | null;
}

export interface ExplainAnswer {
  stage: string | null;
  ruleId: string | null;
  customTabId: string | null;
  address: string | null;
  tab: string | null;
}

export interface ReaderPrefs {
  undoSendSeconds: number;
  senderLogos: boolean;
}
export interface FollowUpIn {
  threadId: string;
  dueMs: number | null;
}

export type UnsubscribeStep =
  | { kind: 'oneClick'; url: string }
  | { kind: 'mailto'; to: string; subject: string; body: string }
  | { kind: 'web'; url: string };
export interface UnsubscribeResult {
  method: string;
  done: boolean;
  url: string | null;
  fellBack: boolean;
  error: string | null;
}
export interface InviteView {
  uid: string;
  method: string;
  summary: string;
  startMs: number | null;
  endMs: number | null;
  location: string | null;
  organizer: Address | null;
  myStatus: string | null;
  canRsvp: boolean;
}
export type RsvpAnswer = 'accept' | 'maybe' | 'decline';
export interface QueuedSend {
  outboxId: string;
  sendAtMs: number;
}
export type Avatar =
  | { kind: 'logo'; dataUrl: string }
  | { kind: 'initials'; initials: string }
  | { kind: 'contact'; url: string };
export interface AttachmentFile {
  path: string;
  fileUrl: string;
  dataUrl: string | null;
}

// Recipients are kept as written ("Name <addr>" or a bare address); the core parses them
// only when it builds the message.
export interface OutAttachment {
  filename: string;
  contentType: string;
  id: string;
}
export interface DraftDoc {
  messageId: string;
  fromName: string | null;
  fromAddr: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  text: string;
  html: string | null;
  inReplyTo: string | null;
  references: string[];
  attachments: OutAttachment[];
  calendarReply: string | null;
  lastError: string | null;
}
export interface SaveDraftIn {
  draftId?: string;
  accountId: string;
  threadId?: string;
  doc: DraftDoc;
}
export interface DraftRecord {
  id: string;
  accountId: string;
  threadId: string | null;
  doc: DraftDoc;
  updatedAtMs: number;
  serverUid: number | null;
  queued: boolean;
  // Present while the server refuses the draft's copy in Drafts.
  copyRefused?: CopyRefusal;
}
export interface CopyRefusal {
  refusals: number;
  error: string;
  retryAtMs: number;
}
export interface StagedFile {
  id: string;
  filename: string;
  size: number;
}
export interface QueueSendIn {
  draftId: string;
  undoSeconds: number;
}
export interface QueueSendAnswer {
  outboxId: string;
  draftId: string;
  sendAtMs: number;
}
export interface OutboxItem {
  id: string;
  accountId: string;
  draftId: string | null;
  subject: string;
  to: string[];
  state: 'pending' | 'in_flight' | 'unconfirmed' | 'sent' | string;
  attempts: number;
  lastError: string | null;
  notBeforeMs: number;
  // A 'sent' row: delivered, its copy in the Sent folder not saved yet; its words and the refusal.
  sentText?: string;
  copyAttempts?: number;
  copyError?: string | null;
  copyRetryAtMs?: number | null;
}
export interface Correspondent {
  name: string;
  email: string;
  count: number;
}

export interface PasswordConnectIn {
  provider: Provider;
  email: string;
  password: string;
  imapHost?: string;
  imapPort?: number;
  smtpHost?: string;
  smtpPort?: number;
  historyDepth: HistoryDepth;
}
export interface OAuthConnectIn {
  provider: Provider;
  email: string;
  historyDepth: HistoryDepth;
}
export interface ServerSearchIn {
  accountId: string;
  query: string;
  limit: number;
}
export interface ServerEnvelope {
  threadId: string | null;
  // The Message-ID without its angle brackets; null when the message has none.
  messageKey: string | null;
  // "<account id>|<mailbox path>|<UID>": unique among the hits, so the one to key them by.
  id: string;
  subject: string;
  sender: string;
  senderEmail: string;
  // Null when the message has neither a readable Date nor an arrival time.
  timestampMs: number | null;
}
export interface ServerSearchAnswer {
  status: 'ok' | 'error' | 'timeout';
  message: string | null;
  envelopes: ServerEnvelope[];
}
export type DisconnectAnswer = { status: 'needs_confirm'; unsent: number } | { status: 'purged' };
export interface SettingsItem {
  id: string;
  kind: string;
  value: unknown;
  position: number;
}
export interface StorageStats {
  accountId: string;
  mailBytes: number;
  attachmentBytes: number;
  messageCount: number;
  diskCapBytes: number;
}
export interface DiskCapIn {
  accountId: string;
  bytes: number;
}

export interface CalendarAccount {
  accountId: string;
  email: string;
  displayName: string;
  calendars: { id: string; name: string; color: string }[];
}
export interface CaldavCalendar {
  url: string;
  name: string;
  color: string | null;
}
export interface CaldavEvent {
  calendarId: string;
  etag: string;
  ics: string;
  url: string;
}
export interface OutlookChanges {
  events: unknown[];
  removed: string[];
  scopes: unknown[];
  cursor: string | null;
}

export interface TimeEntry {
  id: string;
  [key: string]: unknown;
}
export interface TimeData {
  entries: TimeEntry[];
  categories: unknown[];
  rules: unknown[];
  projects: unknown[];
  focusSessions: unknown[];
}
export interface ActiveWindow {
  appName: string;
  windowTitle: string;
  processId: number;
}
export interface NoteMeta {
  id: string;
  workspaceId: string;
  ownerId: string;
  parentId: string | null;
  title: string;
  icon: string | null;
  kind: string;
  tags: string[];
  isPinned: boolean;
  position: string;
  isArchived: boolean;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
}
export interface NoteDocState {
  snapshotB64: string | null;
  lastCompactedUpdateId: number | null;
  updates: { updateB64: string; [key: string]: unknown }[];
}
export interface LegacyImportAnswer {
  alreadyMigrated: boolean;
  imported: boolean;
  notesCount: number;
  checksums: unknown;
}
export interface StartRequest {
  runId: string;
  diId: string;
  wakeId: string;
  prompt: string;
  claudePath?: string;
  timeoutMinutes: number;
  resumeSessionId?: string;
  useProjectFolder: boolean;
}
export interface TerminalRequest {
  diId: string;
  runId: string;
  wakeId: string;
  sessionId?: string;
  useProjectFolder: boolean;
  claudePath?: string;
  cols: number;
  rows: number;
}
export type BundleCheck =
  | { status: 'none' }
  | { status: 'ready'; build: number; version: string }
  | { status: 'clear' }
  | { status: 'native_update_required'; minNativeApi: number }
  | { status: 'error'; message: string };
