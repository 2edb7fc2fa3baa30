// The list's history controls: the line above it says what the accounts are fetching, with Stop
// for a backfill of older mail; the footer offers older mail while some account doesn't hold its
// whole chosen history yet.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { mail } from '../ipc/mail';
import { listSyncText, syncText } from '../stores/history';
import type { AccountView } from '../ipc/types';

const backfilling = (a: AccountView) => a.syncState === 'backfilling' && syncText(a) !== null;

export function SyncLine({ list }: { list: AccountView[] }) {
  const text = listSyncText(list);
  const running = list.filter(backfilling);
  const [stopping, setStopping] = useState(false);
  useEffect(() => {
    if (running.length === 0) setStopping(false);
  }, [running.length]);
  if (!text) return null;
  const stop = () => {
    setStopping(true);
    for (const a of running) void mail.cancelBackfill(a.id).catch(() => setStopping(false));
  };
  return (
    <div class="list-sync muted small">
      <span role="status" id="list-sync">{text}</span>
      {running.length > 0 && (
        <button class="link-button small" id="stop-backfill" aria-label={t('list.cancelOlder')} title={t('list.cancelOlder')}
          disabled={stopping} onClick={stop}>
          {stopping ? t('list.stoppingOlder') : t('list.stopOlder')}
        </button>
      )}
    </div>
  );
}

export function LoadOlder({ list }: { list: AccountView[] }) {
  const wanting = list.filter((a) => !a.historyHeld && a.syncState !== 'first_sync' && a.syncState !== 'backfilling');
  if (wanting.length === 0) return null;
  return (
    <footer class="list-foot">
      <button class="link-button" id="load-older" onClick={() => wanting.forEach((a) => void mail.backfill(a.id).catch(() => undefined))}>
        {t('list.loadOlder')}
      </button>
    </footer>
  );
}
