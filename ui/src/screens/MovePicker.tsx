// Move to folder: type-ahead over the mailboxes of the conversations' account.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { Dialog } from '../components/Dialog';
import { moveFor } from '../stores/ui';
import { actOnThreads } from '../stores/triage';
import { mailboxes } from '../stores/accounts';
import { rowById } from '../stores/threadList';
import { detail } from '../stores/thread';

export function MovePicker() {
  const ids = moveFor.value!;
  const [q, setQ] = useState('');
  const accountId = rowById(ids[0])?.accountId ?? detail.value?.row.accountId;
  const boxes = (accountId ? mailboxes.value[accountId] ?? [] : Object.values(mailboxes.value).flat())
    .filter((b) => b.role !== 'drafts' && b.role !== 'all' && `${b.name} ${b.path}`.toLowerCase().includes(q.trim().toLowerCase()));
  const pick = (id: string, name: string) => {
    moveFor.value = null;
    void actOnThreads('move', ids, { args: { mailboxId: id }, toast: t('toast.moved', { name }) });
  };
  return (
    <Dialog title={t('move.title')} onClose={() => (moveFor.value = null)}>
      <input class="palette-input" aria-label={t('move.filter')} placeholder={t('move.filter')} value={q}
        onInput={(e) => setQ((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => { if (e.key === 'Enter' && boxes[0]) { e.preventDefault(); pick(boxes[0].id, boxes[0].name); } }} />
      <ul class="menu">
        {boxes.length === 0 && <li class="muted">{t('move.none')}</li>}
        {boxes.map((b) => (
          <li key={b.id}><button class="menu-item" onClick={() => pick(b.id, b.name)}>{b.path}</button></li>
        ))}
      </ul>
    </Dialog>
  );
}
