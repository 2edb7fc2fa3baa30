// The list's history controls: the line above it says what the accounts are fetching, with Stop
// for a backfill of older mail (and, for one waiting on a folder, why in full under Details), and
// that a stopped one stopped; the footer offers older mail while
// some account doesn't hold its whole chosen history yet, says when the core refused it, and says
// that older mail asked for while an account is away loads once it is back.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { dismissStopped, fetchingOlder, listSync, loadOlder, loadOlderError, olderWhenBack, stopBackfill, stops, syncText } from '../stores/history';
import { ErrorBar } from '../components/ErrorBar';
import { humanize } from '../ipc/errors';
import type { AccountView } from '../ipc/types';

const backfilling = (a: AccountView) => fetchingOlder(a) && syncText(a) !== null;

function StoppedLine({ list, stopped }: { list: AccountView[]; stopped: AccountView[] }) {
  const a = stopped[0];
  const text = list.length > 1 ? `${a.displayName || a.address}: ${t('list.stoppedOlder')}` : t('list.stoppedOlder');
  return (
    <div class="list-sync muted small">
      <span role="status" id="list-sync">{text}</span>
      <button class="link-button small" id="resume-backfill" onClick={() => void loadOlder(stopped)}>
        {t('list.resumeOlder')}
      </button>
      <button class="icon-button small" aria-label={t('common.close')} title={t('common.close')}
        onClick={() => stopped.forEach((x) => dismissStopped(x.id))}>×</button>
    </div>
  );
}

export function SyncLine({ list }: { list: AccountView[] }) {
  const [open, setOpen] = useState(false);
  const line = listSync(list);
  const running = list.filter(backfilling);
  const asked = stops.value;
  if (!line) {
    // A fetch that ended on its own as Stop was pressed holds the whole history: nothing to say.
    const stopped = list.filter((a) => asked[a.id] === 'stopped' && !a.historyHeld);
    return stopped.length > 0 ? <StoppedLine list={list} stopped={stopped} /> : null;
  }
  const stopping = running.length > 0 && running.every((a) => asked[a.id] === 'stopping');
  const why = line.why;
  return (
    <div class="list-sync muted small">
      <span role="status" id="list-sync">{line.text}</span>
      {why && (
        <button class="link-button small" id="list-sync-details" aria-expanded={open} aria-controls="list-sync-why"
          onClick={() => setOpen(!open)}>{t('common.details')}</button>
      )}
      {running.length > 0 && (
        <button class="link-button small" id="stop-backfill" aria-label={t('list.cancelOlder')} title={t('list.cancelOlder')}
          disabled={stopping} onClick={() => void stopBackfill(running.filter((a) => !asked[a.id]).map((a) => a.id))}>
          {stopping ? t('list.stoppingOlder') : t('list.stopOlder')}
        </button>
      )}
      {why && open && (
        <div class="list-sync-why" id="list-sync-why">
          {why.whole && <p>{why.whole}</p>}
          <code class="detail">{why.raw}</code>
        </div>
      )}
    </div>
  );
}

export function LoadOlder({ list }: { list: AccountView[] }) {
  const later = list.filter((a) => olderWhenBack.value.has(a.id));
  const wanting = list.filter((a) => !a.historyHeld && a.syncState !== 'first_sync' && !fetchingOlder(a) && !later.includes(a));
  const error = loadOlderError.value;
  if (wanting.length === 0 && error === null && later.length === 0) return null;
  const ask = () => void loadOlder(wanting);
  return (
    <footer class="list-foot">
      {later.length > 0 && (
        <p class="muted small" role="status" id="older-when-back">
          {t('list.olderWhenBack', { account: later.map((a) => a.displayName || a.address).join(', ') })}
        </p>
      )}
      {error !== null && (
        <ErrorBar error={error} text={t('list.loadOlderFailed', { reason: humanize(error).text })} onRetry={wanting.length > 0 ? ask : undefined} />
      )}
      {wanting.length > 0 && error === null && (
        <button class="link-button" id="load-older" onClick={ask}>{t('list.loadOlder')}</button>
      )}
    </footer>
  );
}
