// Actions on conversations from the reader, the list, the keys and the pickers. When the open
// conversation leaves the list, the reader moves on to the row that took its place (the one
// before it at the end of the list), or to the empty reader when none is left.
import { applyOp, LEAVES, type ApplyOptions, type RecentAction } from './ops';
import * as list from './threadList';
import { openId } from './thread';
import { setQuery } from './router';
import { settleFocus } from '../keyboard/focus';
import type { OpKind } from '../ipc/types';

// The conversation to show once `ids` have left: the next remaining row after the open one, else
// the nearest before it; null when none remains or the open one is not in the list.
export function nextAfter(openThreadId: string, ids: readonly string[]): string | null {
  const rows = list.shownRows.value;
  const at = rows.findIndex((r) => r.threadId === openThreadId);
  if (at < 0) return null;
  const gone = new Set(ids);
  const after = rows.slice(at + 1).find((r) => !gone.has(r.threadId));
  if (after) return after.threadId;
  const before = rows.slice(0, at).reverse().find((r) => !gone.has(r.threadId));
  return before?.threadId ?? null;
}

export function actOnThreads(kind: OpKind, ids: string[], opts: ApplyOptions = {}): Promise<RecentAction | null> {
  const open = openId.value;
  const movesOn = open !== null && ids.includes(open) && LEAVES.has(kind);
  const next = movesOn ? nextAfter(open, ids) : null;
  const done = applyOp(kind, ids, opts);
  if (movesOn) {
    if (next) list.focusId.value = next;
    // Replaced, so Back does not return to the conversation just dealt with.
    setQuery({ t: next ?? undefined }, true);
  }
  settleFocus();
  return done;
}
