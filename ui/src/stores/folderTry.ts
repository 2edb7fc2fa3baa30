// "Try now" on a folder that waits out a fault: the core is asked to try it at once (the same ask as
// opening the folder, which lets that one sync through whatever its delay), and the folder's banner
// says what came of it. The core's folder list says while the try waits to run; once it has run,
// the folder either works (its words go) or still carries them.
import { signal } from '@preact/signals';
import { mail } from '../ipc/mail';
import { IpcError } from '../ipc/errors';
import { loadMailboxes, mailboxReads, mailboxReadsBegun } from './accounts';
import type { MailboxView } from '../ipc/types';

type Asked =
  | { kind: 'asking' }
  // The core took the ask before the read numbered `after` began.
  | { kind: 'asked'; after: number }
  | { kind: 'refused'; error: IpcError };

const asked = signal<ReadonlyMap<string, Asked>>(new Map());

function put(id: string, a: Asked | null): void {
  const next = new Map(asked.value);
  if (a) next.set(id, a);
  else next.delete(id);
  asked.value = next;
}

// What the banner says of a try of the folder: none asked, one on its way, one that has run and
// found the folder still held, or an ask the core refused.
export type FolderTry = { kind: 'none' } | { kind: 'trying' } | { kind: 'still' } | { kind: 'refused'; error: IpcError };

// From the folder as last read (`box`, which carries a fault).
export function folderTry(box: MailboxView): FolderTry {
  const a = asked.value.get(box.id);
  if (!a) return box.tryPending ? { kind: 'trying' } : { kind: 'none' };
  if (a.kind === 'asking') return { kind: 'trying' };
  if (a.kind === 'refused') return a;
  // A read begun before the core took the ask can't know of it.
  if ((mailboxReads.value[box.accountId] ?? 0) <= a.after || box.tryPending) return { kind: 'trying' };
  return { kind: 'still' };
}

export async function tryFolderNow(box: MailboxView): Promise<void> {
  put(box.id, { kind: 'asking' });
  try {
    await mail.openFolder(box.id);
  } catch (e) {
    put(box.id, { kind: 'refused', error: IpcError.from(e) });
    return;
  }
  put(box.id, { kind: 'asked', after: mailboxReadsBegun() });
  // Read now: the core may have run the try, and told the page, before this page knew it had asked.
  await loadMailboxes(box.accountId);
}

// The banner went (the folder works again, or the user left it): what it said of a try goes too.
export function forgetFolderTry(id: string): void {
  if (asked.value.has(id)) put(id, null);
}
