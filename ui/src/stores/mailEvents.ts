// How mail events reach the stores. threads_changed is coalesced (one animation frame, then
// 150 ms) so a burst of sync events costs one re-read.
import { onMailEvent, type MailEvent } from '../ipc/events';
import { draftChanged } from './compose';
import { mail } from '../ipc/mail';
import { setCounts } from './counts';
import { loadMailboxes, patchSyncState, accounts, rereadAccountFields, faultedMailboxes } from './accounts';
import { fillHistory, noteBackfillState } from './history';
import { noteSyncState } from './connection';
import * as list from './threadList';
import * as thread from './thread';
import { opFailed, applyOp, rereadFailedIfUnread } from './ops';
import { plugin } from '../ipc/bridge';
import { t } from '../i18n';
import { oneAtATime } from '../lib/oneAtATime';

interface Pending {
  all: boolean;
  viewKeys: Set<string>;
  threadIds: Set<string>;
}

let pending: Pending | null = null;
let scheduled = false;
// Bumped on unwiring: a flush scheduled before then finds nothing to re-read.
let wiring = 0;

const frame = (fn: () => void) =>
  typeof requestAnimationFrame === 'function' && !document.hidden ? requestAnimationFrame(() => fn()) : setTimeout(fn, 0);

export const COALESCE_MS = 150;

function flush(): void {
  scheduled = false;
  const p = pending;
  pending = null;
  if (!p) return;
  const key = list.currentViewKey();
  const shown = new Set(list.rows.value.map((r) => r.threadId));
  const touchesList = p.all || (key !== null && p.viewKeys.has(key)) || [...p.threadIds].some((id) => shown.has(id));
  if (touchesList) void list.reread();
  const open = thread.openId.value;
  if (open && (p.threadIds.has(open) || (p.all && thread.threadStatus.value === 'ready'))) void thread.rereadThread();
}

function onThreadsChanged(e: Extract<MailEvent, { kind: 'threads_changed' }>): void {
  if (!pending) pending = { all: false, viewKeys: new Set(), threadIds: new Set() };
  if (e.viewKeys.length === 0 && e.threadIds.length === 0) pending.all = true;
  e.viewKeys.forEach((k) => pending!.viewKeys.add(k));
  e.threadIds.forEach((id) => pending!.threadIds.add(id));
  if (scheduled) return;
  scheduled = true;
  const wired = wiring;
  frame(() => setTimeout(() => wired === wiring && flush(), COALESCE_MS));
}

// New mail: a reply to a snoozed thread brings it back at once (the core marks it returned
// "reply"); while the window is in the background, a desktop notification (muted threads stay quiet).
async function onNewMail(threadIds: string[]): Promise<void> {
  const own = new Set(accounts.value.map((a) => a.address.toLowerCase()));
  let notified = 0;
  for (const id of threadIds.slice(0, 50)) {
    const d = await mail.getThread(id).catch(() => null);
    if (!d) continue;
    if (!d.row.muted && !document.hasFocus() && notified < 3) {
      notified++;
      const from = d.row.senders[0];
      void plugin('notification|notify', { options: { title: from ? from.name || from.email : t('app.name'), body: d.row.subject || t('list.noSubject') } });
    }
    if (d.row.snoozedUntilMs === null || d.row.snoozedUntilMs <= Date.now()) continue;
    const newest = d.messages[d.messages.length - 1];
    if (newest && !own.has(newest.from.email.toLowerCase())) void applyOp('unsnooze', [id], { quiet: true });
  }
}

// How many messages a server keeps back changes as syncs and the core's retries store or forget
// them, and the core then sends counts: the number is read again, one read at a time, with one
// more after it when counts came meanwhile.
const rereadWithheld = oneAtATime(() => rereadAccountFields(['withheldCount', 'withheldBreaking']));

// The states an account is in only while it holds a session to its server.
const CONNECTED = new Set(['first_sync', 'syncing', 'backfilling', 'idle']);

export function wireMailEvents(): () => void {
  const firstSyncDone = new Set<string>();
  const unwire = onMailEvent((e) => {
    switch (e.kind) {
      case 'threads_changed':
        onThreadsChanged(e);
        break;
      case 'counts':
        setCounts(e.counts);
        rereadFailedIfUnread();
        void rereadWithheld();
        break;
      case 'sync_status': {
        const before = accounts.value.find((a) => a.id === e.accountId)?.syncState;
        patchSyncState(e.accountId, e.state, e.progress);
        // A pass begun or ended: the account reached its server, back when it had no session
        // before. Once per change of state, not per progress report.
        if (CONNECTED.has(e.state) && e.state !== before) {
          thread.accountConnected(e.accountId, before !== undefined && !CONNECTED.has(before));
        }
        noteSyncState(e.accountId, e.state);
        noteBackfillState(e.accountId, e.state, e.progress);
        void fillHistory(e.accountId);
        if (e.state === 'idle') {
          // Whether an account holds its whole history, or its fetch waits for a folder, changes
          // only as its syncs and backfills end.
          void rereadAccountFields(['historyHeld', 'withheldCount', 'withheldBreaking', 'backfillWaitsOn']);
          // Folders come and go on the server: the sidebar and the Move picker follow each sync,
          // so neither offers a folder the account no longer has. A folder that works again may
          // now give a body it held back.
          const faulted = faultedMailboxes(e.accountId);
          const accountId = e.accountId;
          void loadMailboxes(accountId).then(() => {
            const still = faultedMailboxes(accountId);
            if ([...faulted].some((id) => !still.has(id))) thread.folderWorksAgain(accountId);
          });
        }
        if (e.state === 'idle' && (before === 'first_sync' || !firstSyncDone.has(e.accountId))) {
          firstSyncDone.add(e.accountId);
          void list.reread();
        }
        break;
      }
      case 'op_failed':
        opFailed(e.op);
        break;
      case 'new_mail':
        void onNewMail(e.threadIds);
        break;
      case 'draft_changed':
        void draftChanged(e.draftId);
        break;
    }
  });
  // Changes heard before unwiring belong to the lists of that wiring, not to the next one's.
  return () => {
    unwire();
    wiring++;
    pending = null;
    scheduled = false;
  };
}

// Tests flush the coalescing queue directly.
export function flushEventsForTest(): void {
  flush();
}
