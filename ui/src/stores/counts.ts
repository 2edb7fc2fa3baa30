// Unread counts; the badge lands in the window title and the launcher badge.
import { signal, effect } from '@preact/signals';
import { mail } from '../ipc/mail';
import { plugin } from '../ipc/bridge';
import { t } from '../i18n';
import type { MailCounts } from '../ipc/types';

export const counts = signal<MailCounts>({ byViewKey: {}, badge: 0, outbox: 0, pendingOps: 0, waitingOps: [] });

export async function loadCounts(): Promise<void> {
  counts.value = await mail.counts();
}

export function setCounts(c: MailCounts): void {
  counts.value = c;
}

export function countFor(key: string): number {
  return counts.value.byViewKey[key] ?? 0;
}

export function mirrorBadge(): () => void {
  let last = -1;
  return effect(() => {
    const n = counts.value.badge;
    document.title = n > 0 ? t('app.titleBadge', { n }) : t('app.title');
    if (n !== last) {
      last = n;
      void plugin('window|set_badge_count', { count: n > 0 ? n : null });
    }
  });
}
