// Move to folder: type-ahead over the mailboxes of the conversations' account, named and ordered
// as the sidebar shows them, without the folder the conversations are already in.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { Dialog } from '../components/Dialog';
import { moveFor } from '../stores/ui';
import { actOnThreads } from '../stores/triage';
import { mailboxes } from '../stores/accounts';
import { rowById, searchMode, view } from '../stores/threadList';
import { detail } from '../stores/thread';
import { inSidebarOrder, mailboxDepth, mailboxLabel } from '../lib/mailboxName';
import type { MailboxView } from '../ipc/types';

// The folders the list being shown says the conversations are in: the mailbox it shows, or the
// account's folders of the role a unified view gathers. Custom folders are many, and a unified
// view of them (or search, snoozed, …) doesn't say which one holds a conversation: none is left out.
function currentFolders(boxes: readonly MailboxView[]): Set<string> {
  const v = view.value;
  if (searchMode.value || !v) return new Set();
  if (v.kind === 'mailbox') return new Set([v.mailboxId]);
  if (v.kind === 'unified' && v.role !== 'custom') return new Set(boxes.filter((b) => b.role === v.role).map((b) => b.id));
  return new Set();
}

export function MovePicker() {
  const ids = moveFor.value!;
  const [q, setQ] = useState('');
  const accountId = rowById(ids[0])?.accountId ?? detail.value?.row.accountId;
  const all = accountId ? mailboxes.value[accountId] ?? [] : Object.values(mailboxes.value).flat();
  const here = currentFolders(all);
  const typed = q.trim().toLowerCase();
  const boxes = inSidebarOrder(all).filter(
    (b) => b.role !== 'drafts' && b.role !== 'all' && !here.has(b.id) && `${mailboxLabel(b)} ${b.path}`.toLowerCase().includes(typed),
  );
  const pick = (b: MailboxView) => {
    moveFor.value = null;
    void actOnThreads('move', ids, { args: { mailboxId: b.id }, toast: t('toast.moved', { name: mailboxLabel(b) }) });
  };
  return (
    <Dialog title={t('move.title')} onClose={() => (moveFor.value = null)}>
      <input class="palette-input" aria-label={t('move.filter')} placeholder={t('move.filter')} value={q}
        onInput={(e) => setQ((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => { if (e.key === 'Enter' && boxes[0]) { e.preventDefault(); pick(boxes[0]); } }} />
      <ul class="menu" id="move-folders">
        {boxes.length === 0 && <li class="muted">{t('move.none')}</li>}
        {boxes.map((b) => {
          // Indented under its parent as in the sidebar; while typing the parents may be filtered
          // out, so a nested folder names them instead.
          const depth = typed ? 0 : mailboxDepth(b);
          const parent = typed && mailboxDepth(b) > 0 ? b.path.slice(0, Math.max(0, b.path.length - b.name.length - 1)) : '';
          return (
            <li key={b.id}>
              <button class="menu-item" data-mailbox-id={b.id} title={b.path}
                style={depth ? { paddingLeft: `${12 + depth * 14}px` } : undefined} onClick={() => pick(b)}>
                {mailboxLabel(b)}
                {parent && <span class="muted small"> · {parent}</span>}
              </button>
            </li>
          );
        })}
      </ul>
    </Dialog>
  );
}
