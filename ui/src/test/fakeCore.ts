// An in-memory core for component tests and the browser dev mode: the typed command table over
// small fixtures, an op log with undo, and mail events pushed through the subscribed channel.
import { setBridge, type Bridge, type Channel } from '../ipc/bridge';
import type { Commands, CommandName } from '../ipc/commands';
import type { MailCounts, OpKind, ThreadRow, ViewIn } from '../ipc/types';
import { ACCOUNTS, NOW, makeRows, mailboxesFor, messagesFor } from './fixtures';

type Handler<K extends CommandName> = (args: Commands[K][0]) => Commands[K][1] | Promise<Commands[K][1]>;

export interface FakeCore {
  calls: { cmd: string; args: Record<string, unknown> }[];
  rows: ThreadRow[];
  store: Map<string, unknown>;
  ops: Map<string, { kind: OpKind; threadIds: string[]; snapshot: ThreadRow[] }>;
  // A command answered with this error string instead.
  failures: Map<string, string>;
  emit(event: unknown): void;
  // An app event (di-runner://line, di-runner://exit) to the page's listeners.
  emitApp(event: string, payload: unknown): void;
  // Replaces a command's answer; undefined restores the built-in one.
  handle<K extends CommandName>(name: K, fn: Handler<K> | undefined): void;
  defaultAnswer<K extends CommandName>(name: K, args: Commands[K][0]): Commands[K][1] | Promise<Commands[K][1]>;
  callsOf(cmd: string): Record<string, unknown>[];
  accountsEmpty: boolean;
  // Answers of framework plugin commands by name ('dialog|save'); the others answer null.
  plugins: Map<string, (args: Record<string, unknown>) => unknown>;
}

class FakeChannel implements Channel {
  static next = 1;
  id = FakeChannel.next++;
  constructor(public onmessage: (m: unknown) => void = () => undefined) {}
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

function inView(r: ThreadRow, v: ViewIn, hidden: Set<string>): boolean {
  if (hidden.has(r.threadId)) return false;
  switch (v.kind) {
    case 'unified':
      return v.role === 'inbox';
    case 'mailbox':
      return v.mailboxId.endsWith('|INBOX');
    case 'snoozed':
      return r.snoozedUntilMs !== null;
    case 'followups':
      return r.followUpAtMs !== null;
    case 'outbox':
      return r.outboxState !== null;
    default:
      return false;
  }
}

export function createFakeCore(opts: { rows?: ThreadRow[]; session?: unknown; accounts?: boolean } = {}): FakeCore {
  const rows = opts.rows ?? makeRows();
  const archived = new Set<string>();
  const channels: FakeChannel[] = [];
  const overrides = new Map<string, Handler<CommandName>>();
  const listeners = new Map<string, Set<(e: { event: string; id: number; payload: unknown }) => void>>();
  let opSeq = 0;
  const core: FakeCore = {
    calls: [],
    rows,
    store: new Map(opts.session ? [['auth/session-cache', opts.session]] : []),
    ops: new Map(),
    failures: new Map(),
    accountsEmpty: opts.accounts === false,
    plugins: new Map(),
    emit(event) {
      for (const c of channels) c.onmessage(event);
    },
    emitApp(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, id: 0, payload });
    },
    handle(name, fn) {
      if (fn === undefined) overrides.delete(name);
      else overrides.set(name, fn as unknown as Handler<CommandName>);
    },
    defaultAnswer(name, args) {
      return (table[name] as unknown as (a: unknown) => never)(args);
    },
    callsOf(cmd) {
      return core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };

  const counts = (): MailCounts => {
    const unread = rows.filter((r) => !archived.has(r.threadId) && r.unread && r.tab === 'personal').length;
    return { byViewKey: { 'unified:inbox': unread, 'unified:inbox|personal': unread }, badge: unread, outbox: 0, pendingOps: 0, waitingOps: [] };
  };

  const messageOf = (threadId: string, messageId: string) => {
    const row = rows.find((r) => r.threadId === threadId);
    const m = row ? messagesFor(row).find((x) => x.id === messageId) : undefined;
    if (!m) throw 'message_not_found';
    return m;
  };

  const table: { [K in CommandName]?: Handler<K> } = {
    mail_subscribe: ({ onEvent }) => {
      channels.push(onEvent as unknown as FakeChannel);
      return null;
    },
    local_store_get: ({ namespace, key }) => core.store.get(`${namespace}/${key}`) ?? null,
    local_store_set: ({ namespace, key, value }) => {
      core.store.set(`${namespace}/${key}`, value);
      return null;
    },
    local_store_remove: ({ namespace, key }) => {
      core.store.delete(`${namespace}/${key}`);
      return null;
    },
    auth_set_cloud_session: () => null,
    set_confirm_before_quit: () => null,
    set_keep_in_menu_bar: () => null,
    mail_set_foreground: () => null,
    bundle_ack: () => false,
    mail_list_accounts: () => (core.accountsEmpty ? [] : ACCOUNTS),
    mail_list_mailboxes: ({ accountId }) => mailboxesFor(accountId),
    mail_counts: counts,
    mail_list_failed_ops: () => [],
    mail_set_visible: () => null,
    mail_open_folder: () => null,
    mail_list_threads: ({ input }) => {
      const all = rows
        .filter((r) => inView(r, input.view, archived))
        .filter((r) => !input.tab || input.tab.kind === r.tab)
        .sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.lastDateMs - a.lastDateMs);
      let start = 0;
      if (input.after) start = all.findIndex((r) => r.threadId === input.after!.threadId) + 1;
      const page = all.slice(start, start + input.limit);
      const last = page[page.length - 1];
      const more = start + input.limit < all.length;
      return { rows: page, next: more && last ? { lastDateMs: last.lastDateMs, threadId: last.threadId } : null };
    },
    mail_get_thread: ({ threadId }) => {
      const row = rows.find((r) => r.threadId === threadId);
      return row ? { row, messages: messagesFor(row), imagesAllowed: false } : null;
    },
    mail_apply_op: ({ input }) => {
      const id = `op-${++opSeq}`;
      const snapshot = rows.filter((r) => input.threadIds.includes(r.threadId)).map((r) => ({ ...r }));
      core.ops.set(id, { kind: input.kind, threadIds: input.threadIds, snapshot });
      for (const r of rows) {
        if (!input.threadIds.includes(r.threadId)) continue;
        if (['done', 'delete', 'spam', 'move', 'block_sender'].includes(input.kind)) archived.add(r.threadId);
        if (input.kind === 'snooze') r.snoozedUntilMs = input.args?.untilMs ?? null;
        if (input.kind === 'unsnooze') r.snoozedUntilMs = null;
        if (input.kind === 'mark_read') r.unread = false;
        if (input.kind === 'mark_unread') r.unread = true;
        if (input.kind === 'pin') r.pinned = true;
        if (input.kind === 'unpin') r.pinned = false;
        if (input.kind === 'mute') r.muted = true;
      }
      return { opIds: [id], undoUntilMs: Date.now() + 8000 };
    },
    mail_undo_op: ({ opId }) => {
      const op = core.ops.get(opId);
      if (!op) throw 'mail store: unknown op';
      for (const snap of op.snapshot) {
        archived.delete(snap.threadId);
        const r = rows.find((x) => x.threadId === snap.threadId);
        if (r) Object.assign(r, snap);
      }
      setTimeout(() => core.emit({ kind: 'threads_changed', viewKeys: ['unified:inbox'], threadIds: op.threadIds }), 0);
      return null;
    },
    mail_search: ({ input }) => {
      const words = (input.query.words ?? []).map((w) => w.toLowerCase());
      return rows.filter(
        (r) =>
          words.every((w) => `${r.subject} ${r.snippet}`.toLowerCase().includes(w)) &&
          (!input.query.isUnread || r.unread) &&
          (input.query.from ?? []).every((f) => r.senders.some((s) => `${s.name} ${s.email}`.toLowerCase().includes(f.toLowerCase()))),
      );
    },
    mail_search_server: () => ({ status: 'ok', message: null, envelopes: [] }),
    mail_set_image_allow: () => null,
    mail_set_follow_up: () => null,
    // Like the core, the reader commands find the message by its own id within the thread.
    mail_unsubscribe_plan: ({ threadId, messageId }) => {
      const m = messageOf(threadId, messageId);
      return m.listUnsubscribe ? [{ kind: 'mailto', to: 'leave@letters.example', subject: 'unsubscribe', body: '' }] : [];
    },
    mail_unsubscribe: ({ threadId, messageId }) => {
      messageOf(threadId, messageId);
      return { method: 'mailto', done: true, url: null, fellBack: false, error: null };
    },
    mail_get_invite: ({ threadId, messageId }) => {
      const m = messageOf(threadId, messageId);
      if (!m.hasInvite) return null;
      return { uid: `${messageId}@invite`, method: 'REQUEST', summary: 'Design review', startMs: NOW + 24 * 3600_000,
        endMs: NOW + 25 * 3600_000, location: 'Room 4', organizer: { name: 'Grace Hopper', email: 'grace@navy.example' }, myStatus: null, canRsvp: true };
    },
    mail_rsvp: ({ threadId, messageId }) => {
      messageOf(threadId, messageId);
      return { outboxId: 'out-1', sendAtMs: Date.now() + 10_000 };
    },
    mail_get_raw_message: ({ threadId, messageId }) => {
      const m = messageOf(threadId, messageId);
      return `Message-ID: <${m.messageId}>\r\nSubject: ${m.subject}\r\n\r\n${m.text ?? ''}`;
    },
    mail_attachment_file: () => ({ path: '/tmp/report.pdf', fileUrl: 'file:///tmp/report.pdf', dataUrl: null }),
    open_external_url: () => null,
    mail_backfill: () => null,
    mail_cancel_backfill: () => null,
    mail_avatar: ({ email, name }) => ({ kind: 'initials', initials: (name || email).slice(0, 1).toUpperCase() }),
    mail_sync_now: () => null,
    mail_connect_password: ({ input }) => ({ ...ACCOUNTS[0], id: 'acc-new', address: input.email, provider: input.provider, syncState: 'first_sync' }),
  };

  const bridge: Bridge = {
    Channel: FakeChannel,
    async invoke(command, args = {}) {
      core.calls.push({ cmd: command, args });
      await Promise.resolve();
      const failure = core.failures.get(command);
      if (failure !== undefined) throw failure;
      if (command.startsWith('plugin:')) return core.plugins.get(command.slice('plugin:'.length))?.(args) ?? null;
      const fn = (overrides.get(command as CommandName) ?? table[command as CommandName]) as ((a: unknown) => unknown) | undefined;
      if (!fn) throw `Command ${command} not found`;
      return fn(args);
    },
    async listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
  };
  setBridge(bridge);
  return core;
}

export function installFakeCore(): FakeCore {
  return createFakeCore();
}

export { NOW };
