// The single mail event channel: subscribed once per page load (a second subscription would
// double every event). Events are parsed by kind and handed to the registered handlers.
import { call } from './commands';
import { newChannel } from './bridge';
import type { MailCounts } from './types';

export type MailEvent =
  | { kind: 'threads_changed'; viewKeys: string[]; threadIds: string[] }
  | { kind: 'counts'; counts: MailCounts }
  | { kind: 'sync_status'; accountId: string; state: string; progress: number | null }
  | { kind: 'op_failed'; op: Record<string, unknown> }
  | { kind: 'new_mail'; accountId: string; threadIds: string[] }
  | { kind: 'draft_changed'; draftId: string; serverUid: number | null };

type Handler = (event: MailEvent) => void;
const handlers = new Set<Handler>();
let subscribed: Promise<void> | null = null;

export function onMailEvent(handler: Handler): () => void {
  handlers.add(handler);
  return () => handlers.delete(handler);
}

const KINDS = new Set(['threads_changed', 'counts', 'sync_status', 'op_failed', 'new_mail', 'draft_changed']);

export function parseMailEvent(message: unknown): MailEvent | null {
  if (typeof message !== 'object' || message === null) return null;
  const kind = (message as { kind?: unknown }).kind;
  if (typeof kind !== 'string' || !KINDS.has(kind)) return null;
  const e = message as MailEvent;
  if (e.kind === 'threads_changed') {
    return { kind: 'threads_changed', viewKeys: Array.isArray(e.viewKeys) ? e.viewKeys : [], threadIds: Array.isArray(e.threadIds) ? e.threadIds : [] };
  }
  return e;
}

export function dispatchMailEvent(message: unknown): void {
  const e = parseMailEvent(message);
  if (!e) return;
  for (const h of [...handlers]) {
    try {
      h(e);
    } catch (err) {
      console.error('[ui] event handler failed', err);
    }
  }
}

export function subscribeMailEvents(): Promise<void> {
  if (!subscribed) {
    subscribed = call('mail_subscribe', { onEvent: newChannel(dispatchMailEvent) }).then(() => undefined);
    subscribed.catch(() => {
      subscribed = null;
    });
  }
  return subscribed;
}

// Tests start each case with a fresh page.
export function resetMailEventsForTest(): void {
  subscribed = null;
  handlers.clear();
}
