// While conversations are selected: how many, and the actions that apply to all of them.
import { t, type TextKey } from '../i18n';
import { KEY_LABEL } from '../keyboard/keymap';
import { runAction } from '../keyboard/actions';
import { selected, shownRows } from '../stores/threadList';
import './mailState.css';

const ACTIONS: { action: string; label: TextKey }[] = [
  { action: 'done', label: 'action.done' },
  { action: 'delete', label: 'action.delete' },
  { action: 'spam', label: 'action.spam' },
  { action: 'read', label: 'action.read' },
  { action: 'unread', label: 'action.unread' },
  { action: 'snooze', label: 'action.snooze' },
  { action: 'move', label: 'action.move' },
];

export function SelectionBar() {
  // Rows that left the view (archived by someone else) no longer count.
  const shown = new Set(shownRows.value.map((r) => r.threadId));
  const n = [...selected.value].filter((id) => shown.has(id)).length;
  if (n === 0) return null;
  return (
    <div class="selection-bar" role="toolbar" aria-label={t('selection.label')} id="selection-bar">
      <span class="selection-count" role="status">{t('selection.count', { n })}</span>
      {ACTIONS.map((a) => (
        <button key={a.action} class="button small" aria-keyshortcuts={KEY_LABEL[a.action]}
          title={`${t(a.label)} (${KEY_LABEL[a.action]})`} onClick={() => runAction(a.action)}>
          {t(a.label)}
        </button>
      ))}
      <button class="link-button" aria-keyshortcuts="* n" onClick={() => runAction('selectNone')}>{t('selection.clear')}</button>
    </div>
  );
}
