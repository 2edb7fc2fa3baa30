// Accounts: the name mail goes out under, history depth, sync now, disconnect with its confirmation.
import { useState } from 'preact/hooks';
import { t, shortTime, type TextKey } from '../../i18n';
import { accounts, loadAccounts, upsertAccount } from '../../stores/accounts';
import { settings as api } from '../../ipc/compose';
import { Dialog } from '../../components/Dialog';
import { useAction } from './useAction';
import { senderNames, setSenderName } from '../../stores/settings';
import { forgetAccountActions } from '../../stores/recentActions';
import type { AccountView, HistoryDepth } from '../../ipc/types';

const DEPTHS: HistoryDepth[] = ['threeMonths', 'sixMonths', 'twelveMonths', 'everything'];

function AccountCard({ a }: { a: AccountView }) {
  const act = useAction();
  const [confirm, setConfirm] = useState<{ unsent: number } | null>(null);
  const disconnect = async (confirmed: boolean) => {
    const r = await act.run(() => api.disconnect(a.id, confirmed));
    if (!r) {
      void loadAccounts().catch(() => undefined);
      return;
    }
    if (r.status === 'needs_confirm') setConfirm({ unsent: r.unsent });
    else {
      setConfirm(null);
      // The core dropped the account's actions with it: Undo has nothing left to take back.
      forgetAccountActions(a.id);
      await loadAccounts().catch(() => undefined);
    }
  };
  const id = `depth-${a.id}`;
  return (
    <section class="settings-card" aria-label={a.address}>
      <h3>{a.displayName ? `${a.displayName} · ${a.address}` : a.address}</h3>
      {a.lastSyncedMs ? <p class="hint">{t('settings.accounts.lastSynced', { time: shortTime(a.lastSyncedMs) })}</p> : null}
      <div class="setting-row">
        <label for={`name-${a.id}`}>{t('settings.accounts.name')}</label>
        <input id={`name-${a.id}`} type="text" autocomplete="name" placeholder={a.displayName || t('settings.accounts.namePlaceholder')}
          value={senderNames.value[a.id] ?? ''} disabled={act.busy}
          onChange={(e) => void act.run(() => setSenderName(a.id, (e.target as HTMLInputElement).value))} />
      </div>
      <p class="hint">{t('settings.accounts.nameHint', { address: a.address })}</p>
      <div class="setting-row">
        <label for={id}>{t('settings.accounts.depth')}</label>
        <select id={id} value={a.historyDepth} disabled={act.busy}
          onChange={async (e) => {
            const sel = e.target as HTMLSelectElement;
            const depth = sel.value as HistoryDepth;
            const r = await act.run(() => api.setHistoryDepth(a.id, depth));
            if (r) upsertAccount(r);
            else sel.value = a.historyDepth;
          }}>
          {DEPTHS.map((d) => <option key={d} value={d}>{t(`settings.accounts.depth.${d}` as TextKey)}</option>)}
        </select>
      </div>
      <div class="setting-row">
        <button class="button" disabled={act.busy} onClick={() => void act.run(() => api.syncNow(a.id))}>{t('settings.accounts.syncNow')}</button>
        <button class="button" disabled={act.busy} onClick={() => setConfirm({ unsent: 0 })}>{t('settings.accounts.disconnect')}</button>
        {act.error && <p class="inline-error" role="alert">{act.error}</p>}
      </div>
      {confirm && (
        <Dialog title={t('settings.accounts.disconnectConfirm', { address: a.address })} onClose={() => setConfirm(null)}>
          <p>{t('settings.accounts.disconnectLead')}</p>
          {confirm.unsent > 0 && <p class="form-error">{t('settings.accounts.unsent', { n: confirm.unsent })}</p>}
          <div class="form-actions">
            <button class="button" onClick={() => setConfirm(null)}>{t('common.cancel')}</button>
            <button class="button danger" onClick={() => void disconnect(confirm.unsent > 0)}>{t('settings.accounts.disconnect')}</button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

export function AccountsSection() {
  if (accounts.value.length === 0) return <p class="hint">{t('settings.accounts.none')}</p>;
  return <>{accounts.value.map((a) => <AccountCard key={a.id} a={a} />)}</>;
}
