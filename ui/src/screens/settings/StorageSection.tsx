// Storage: what each account keeps on disk, its cap, and clearing stored files.
import { useEffect, useState } from 'preact/hooks';
import { t, size } from '../../i18n';
import { accounts } from '../../stores/accounts';
import { settings as api } from '../../ipc/compose';
import { showToast } from '../../stores/toasts';
import { Dialog } from '../../components/Dialog';
import { useAction } from './useAction';
import type { StorageStats } from '../../ipc/types';

export const MIN_CAP = 104_857_600;
const MAX_CAP = 50 * 1024 * 1048576;
const STEP = 104_857_600;

function StatsCard({ s, reload }: { s: StorageStats; reload: () => void }) {
  const act = useAction();
  const [cap, setCap] = useState(s.diskCapBytes);
  const [confirm, setConfirm] = useState<'attachments' | 'downloaded' | null>(null);
  useEffect(() => setCap(s.diskCapBytes), [s.diskCapBytes]);
  const address = accounts.value.find((a) => a.id === s.accountId)?.address ?? s.accountId;
  const used = s.mailBytes + s.attachmentBytes;
  const scale = Math.max(used, s.diskCapBytes, 1);
  const clear = async (what: 'attachments' | 'downloaded') => {
    setConfirm(null);
    const n = await act.run(() => (what === 'attachments' ? api.clearAttachments(s.accountId) : api.clearDownloaded(s.accountId)));
    if (n !== undefined) showToast({ kind: 'info', text: t('settings.storage.cleared', { n }) });
    reload();
  };
  const id = `cap-${s.accountId}`;
  return (
    <section class="settings-card" aria-label={address} data-account-id={s.accountId}>
      <h3>{address}</h3>
      <div class="storage-bar" aria-hidden="true">
        <span class="mail" style={{ width: `${(s.mailBytes / scale) * 100}%` }} />
        <span class="att" style={{ width: `${(s.attachmentBytes / scale) * 100}%` }} />
      </div>
      <p class="hint storage-figures">
        {t('settings.storage.mail', { size: size(s.mailBytes) })} · {t('settings.storage.attachments', { size: size(s.attachmentBytes) })} ·{' '}
        {t('settings.storage.messages', { n: s.messageCount })}
      </p>
      <div class="setting-row">
        <label for={id}>{t('settings.storage.cap')} <span class="hint">{t('settings.storage.capValue', { size: size(cap) })}</span></label>
        <input id={id} type="range" min={MIN_CAP} max={Math.max(MAX_CAP, s.diskCapBytes)} step={STEP} value={cap}
          aria-valuetext={size(cap)}
          onInput={(e) => setCap(Number((e.target as HTMLInputElement).value))}
          onChange={async (e) => {
            const bytes = Number((e.target as HTMLInputElement).value);
            const r = await act.run(() => api.setDiskCap(s.accountId, bytes));
            if (r === undefined) setCap(s.diskCapBytes);
            reload();
          }} />
      </div>
      <div class="setting-row">
        <button class="button" onClick={() => setConfirm('attachments')}>{t('settings.storage.clearAttachments')}</button>
        <button class="button" onClick={() => setConfirm('downloaded')}>{t('settings.storage.clearDownloaded')}</button>
      </div>
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
      {confirm && (
        <Dialog title={t('settings.storage.clearConfirm', { address })} onClose={() => setConfirm(null)}>
          <p>{t('settings.storage.clearLead')}</p>
          <div class="form-actions">
            <button class="button" onClick={() => setConfirm(null)}>{t('common.cancel')}</button>
            <button class="button danger" onClick={() => void clear(confirm)}>
              {confirm === 'attachments' ? t('settings.storage.clearAttachments') : t('settings.storage.clearDownloaded')}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

export function StorageSection() {
  const [stats, setStats] = useState<StorageStats[] | null>(null);
  const act = useAction();
  const load = () => void act.run(() => api.storageStats()).then((s) => s && setStats(s));
  useEffect(load, []);
  return (
    <>
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
      {stats === null && !act.error && <div class="skeleton composer-skeleton" aria-busy="true">{t('common.loading')}</div>}
      {stats?.map((s) => <StatsCard key={s.accountId} s={s} reload={load} />)}
    </>
  );
}
