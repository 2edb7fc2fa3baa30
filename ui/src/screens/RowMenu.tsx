// The row menu of a right-click: the conversation's actions with their keys. Esc, a click elsewhere
// or a choice closes it; the arrows move between its items.
import { useEffect, useRef } from 'preact/hooks';
import { t, type TextKey } from '../i18n';
import { KEY_LABEL, isTabKey } from '../keyboard/keymap';
import { rowMenu, closeRowMenu, runOnRow } from '../stores/rowMenu';
import { rowById } from '../stores/threadList';
import { menuItems, walkMenu } from '../components/menuKeys';
import './mailState.css';

interface Item {
  action: string;
  label: TextKey;
}

function itemsFor(unread: boolean, pinned: boolean): Item[] {
  return [
    { action: 'open', label: 'action.open' },
    { action: 'done', label: 'action.done' },
    { action: 'delete', label: 'action.delete' },
    { action: 'spam', label: 'action.spam' },
    unread ? { action: 'read', label: 'action.read' } : { action: 'unread', label: 'action.unread' },
    { action: 'pin', label: pinned ? 'action.unpin' : 'action.pin' },
    { action: 'snooze', label: 'action.snooze' },
    { action: 'move', label: 'action.move' },
  ];
}

export function RowMenu() {
  const state = rowMenu.value;
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    menuItems(ref.current)[0]?.focus();
    const away = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) closeRowMenu();
    };
    document.addEventListener('mousedown', away, true);
    return () => document.removeEventListener('mousedown', away, true);
  }, [state?.threadId]);
  if (!state) return null;
  const row = rowById(state.threadId);
  const items = itemsFor(row?.unread ?? false, row?.pinned ?? false);
  // Just off the pointer: the release of the button that opened the menu must not land on an item.
  const left = Math.max(0, Math.min(state.x + 2, window.innerWidth - 220));
  const top = Math.max(0, Math.min(state.y + 2, window.innerHeight - items.length * 32 - 12));
  // Focus goes back to the list the menu came from (a picker the action opens takes it from there).
  const choose = (action: string) => {
    runOnRow(state.threadId, action);
    document.getElementById('thread-list')?.focus();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    // The page's own keys stay out of the menu.
    e.stopPropagation();
    if (e.key === 'Escape' || isTabKey(e)) {
      e.preventDefault();
      closeRowMenu();
      document.getElementById('thread-list')?.focus();
    } else if (walkMenu(ref.current, e.key)) e.preventDefault();
  };
  return (
    <div ref={ref} class="row-menu" role="menu" aria-label={t('rowMenu.label', { subject: row?.subject || t('list.noSubject') })}
      style={{ left: `${left}px`, top: `${top}px` }} onKeyDown={onKeyDown} onContextMenu={(e) => e.preventDefault()}>
      {items.map((it) => (
        <button key={it.action} role="menuitem" tabIndex={-1} onClick={(e) => e.button === 0 && choose(it.action)}>
          <span>{t(it.label)}</span>
          {KEY_LABEL[it.action] && <kbd>{KEY_LABEL[it.action]}</kbd>}
        </button>
      ))}
    </div>
  );
}
