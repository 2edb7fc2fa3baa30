// The outbox view's rows, as the core holds them. A retried send changes its row without any
// event, so while the view is shown the rows are also read again every few seconds.
import { signal, effect } from '@preact/signals';
import { mail } from '../ipc/mail';
import { humanize, type HumanError } from '../ipc/errors';
import { onMailEvent } from '../ipc/events';
import { listsVersion } from './compose';
import type { OutboxItem } from '../ipc/types';

export const OUTBOX_POLL_MS = 3000;

export const outboxItems = signal<OutboxItem[] | null>(null);
export const outboxError = signal<HumanError | null>(null);

let generation = 0;

export async function refreshOutbox(): Promise<void> {
  const gen = ++generation;
  try {
    const items = await mail.listOutbox();
    if (gen !== generation) return;
    outboxItems.value = items;
    outboxError.value = null;
  } catch (e) {
    if (gen !== generation) return;
    // The rows shown stay; the bar says why they may be stale.
    outboxError.value = humanize(e);
  }
}

// Keeps the rows current while the view is shown; the answer stops it.
export function watchOutbox(): () => void {
  const poll = setInterval(() => void refreshOutbox(), OUTBOX_POLL_MS);
  const unlisten = onMailEvent((e) => {
    if (e.kind === 'draft_changed' || e.kind === 'counts' || e.kind === 'threads_changed') void refreshOutbox();
  });
  // Sends and undos made on this page (composer, toasts) bump the lists' version.
  const unversion = effect(() => {
    void listsVersion.value;
    void refreshOutbox();
  });
  return () => {
    clearInterval(poll);
    unlisten();
    unversion();
    ++generation;
    outboxItems.value = null;
    outboxError.value = null;
  };
}
