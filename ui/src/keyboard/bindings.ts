// The actions of the mail screens, reached by keys and by the palette.
import { registerActions, paletteOpen, helpOpen, runAction } from './actions';
import { KeyInterpreter } from './keymap';
import { actionAllowedOn } from './pageKeys';
import * as list from '../stores/threadList';
import { undo } from '../stores/ops';
import { actOnThreads } from '../stores/triage';
import { settleFocus, guardFocus } from './focus';
import { leaveSearch, SEARCH_PATH } from '../stores/search';
import { openId, detail } from '../stores/thread';
import { snoozeFor, followUpFor, messageFocus, moveFor, moreOpen } from '../stores/ui';
import { navigate, setQuery, route } from '../stores/router';
import { mail, system } from '../ipc/mail';
import { toggleTheme } from '../stores/theme';
import { printConversation } from '../stores/printing';
import type { OpKind } from '../ipc/types';
import { composeActions } from './composeBindings';
import { customTabs } from '../screens/settings/CustomTabButtons';

const TAB_KINDS = ['personal', 'newsletters', 'notifications'];

function op(kind: OpKind) {
  return () => {
    const ids = list.targetIds();
    const open = openId.value;
    const targets = ids.length ? ids : open ? [open] : [];
    if (targets.length) void actOnThreads(kind, targets);
  };
}

function focusedRow() {
  const id = list.focusId.value ?? openId.value;
  return id ? list.rowById(id) ?? (detail.value?.row.threadId === id ? detail.value.row : undefined) : undefined;
}

function openFocused(): void {
  const id = list.focusId.value;
  if (id) setQuery({ t: id }, false);
}

function step(delta: number): void {
  list.moveFocus(delta);
  if (openId.value && list.focusId.value) setQuery({ t: list.focusId.value }, true);
}

function extend(delta: number): void {
  const before = list.focusId.value;
  list.moveFocus(delta);
  const s = new Set(list.selected.value);
  if (before) s.add(before);
  if (list.focusId.value) s.add(list.focusId.value);
  list.selected.value = s;
}

export function mailActions() {
  composeActions();
  registerActions([
    { id: 'next', label: 'action.next', run: () => step(1) },
    { id: 'prev', label: 'action.prev', run: () => step(-1) },
    { id: 'extendNext', label: 'action.extendNext', run: () => extend(1) },
    { id: 'extendPrev', label: 'action.extendPrev', run: () => extend(-1) },
    { id: 'nextMessage', label: 'action.next', run: () => (messageFocus.value = Math.min((detail.value?.messages.length ?? 1) - 1, messageFocus.value + 1)) },
    { id: 'prevMessage', label: 'action.prev', run: () => (messageFocus.value = Math.max(0, messageFocus.value - 1)) },
    { id: 'open', label: 'action.open', run: openFocused },
    {
      id: 'back',
      label: 'action.back',
      run: () => {
        if (paletteOpen.value) paletteOpen.value = false;
        else if (helpOpen.value) helpOpen.value = false;
        // The route says whether a conversation is open: the reader closes a moment after it.
        else if (route.value.query.t !== undefined || (openId.value && route.value.path !== SEARCH_PATH)) {
          setQuery({ t: undefined }, false);
          setTimeout(() => document.getElementById('thread-list')?.focus(), 0);
        } else if (route.value.path === SEARCH_PATH) leaveSearch();
        else (document.activeElement as HTMLElement | null)?.blur?.();
      },
    },
    { id: 'select', label: 'action.select', run: () => list.focusId.value && list.toggleSelect(list.focusId.value) },
    { id: 'selectAll', label: 'action.selectAll', run: () => list.selectWhere(() => true) },
    { id: 'selectNone', label: 'action.selectNone', run: () => (list.selected.value = new Set()) },
    { id: 'selectUnread', label: 'action.selectUnread', run: () => list.selectWhere((r) => r.unread) },
    { id: 'done', label: 'action.done', run: op('done') },
    { id: 'inbox', label: 'action.inbox', run: op('undone') },
    { id: 'delete', label: 'action.delete', run: op('delete') },
    { id: 'spam', label: 'action.spam', run: op('spam') },
    { id: 'pin', label: 'action.pin', run: () => (focusedRow()?.pinned ? op('unpin') : op('pin'))() },
    { id: 'read', label: 'action.read', run: op('mark_read') },
    { id: 'unread', label: 'action.unread', run: op('mark_unread') },
    { id: 'mute', label: 'action.mute', run: () => (focusedRow()?.muted ? op('unmute') : op('mute'))() },
    {
      id: 'snooze',
      label: 'action.snooze',
      run: () => {
        const ids = list.targetIds();
        const targets = ids.length ? ids : openId.value ? [openId.value] : [];
        if (targets.length) snoozeFor.value = targets;
      },
    },
    {
      id: 'followUp',
      label: 'action.followUp',
      run: () => {
        const id = openId.value ?? list.focusId.value;
        if (id) followUpFor.value = id;
      },
    },
    { id: 'undo', label: 'action.undo', run: () => void undo() },
    {
      id: 'move',
      label: 'action.move',
      run: () => {
        const ids = list.targetIds();
        const targets = ids.length ? ids : openId.value ? [openId.value] : [];
        if (targets.length) moveFor.value = targets;
      },
    },
    {
      id: 'letIn',
      label: 'action.letIn',
      available: () => list.view.value?.kind === 'new_senders',
      run: () => {
        const ids = list.targetIds();
        if (!ids.length) return;
        list.hideRows(ids);
        mail.releaseNewSenders(ids).then(() => list.markAnswered(ids), () => list.clearOverlay(ids));
      },
    },
    {
      id: 'block',
      label: 'action.block',
      available: () => list.view.value?.kind === 'new_senders',
      run: () => {
        const ids = list.targetIds();
        if (!ids.length) return;
        void actOnThreads('block_sender', ids).then((a) => a && mail.releaseNewSenders(ids).catch(() => undefined));
      },
    },
    { id: 'search', label: 'action.search', run: () => document.getElementById('search-input')?.focus() },
    { id: 'help', label: 'action.help', run: () => (helpOpen.value = true) },
    { id: 'palette', label: 'action.palette', run: () => (paletteOpen.value = true) },
    { id: 'syncNow', label: 'action.syncNow', run: () => void mail.syncNow().catch(() => undefined) },
    { id: 'more', label: 'action.more', available: () => openId.value !== null, run: () => (moreOpen.value = true) },
    { id: 'print', label: 'action.print', available: () => openId.value !== null, run: () => void printConversation() },
    { id: 'fullscreen', label: 'action.fullscreen', run: () => void system.toggleFullscreen().catch(() => undefined) },
    { id: 'theme', label: 'action.theme', run: toggleTheme },
    { id: 'goInbox', label: 'nav.inbox', run: () => navigate('/mail/u/inbox') },
    { id: 'goSnoozed', label: 'nav.snoozed', run: () => navigate('/mail/snoozed') },
    { id: 'goFollowups', label: 'nav.followups', run: () => navigate('/mail/followups') },
    { id: 'goScreener', label: 'nav.screener', run: () => navigate('/mail/screener') },
    { id: 'goDrafts', label: 'nav.drafts', run: () => navigate('/mail/drafts') },
    { id: 'goSent', label: 'nav.sent', run: () => navigate('/mail/u/sent') },
    { id: 'goOutbox', label: 'nav.outbox', run: () => navigate('/mail/outbox') },
    { id: 'goArchive', label: 'nav.archive', run: () => navigate('/mail/u/archive') },
    { id: 'goSpam', label: 'nav.spam', run: () => navigate('/mail/u/spam') },
    { id: 'goTrash', label: 'nav.trash', run: () => navigate('/mail/u/trash') },
    { id: 'goCalendar', label: 'nav.calendar', run: () => navigate('/calendar') },
    { id: 'goNotes', label: 'nav.notes', run: () => navigate('/notes') },
    { id: 'goTime', label: 'nav.time', run: () => navigate('/time') },
    { id: 'goAgent', label: 'nav.agent', run: () => navigate('/agent') },
    ...[1, 2, 3, 4, 5, 6].map((n) => ({
      id: `tab${n}`,
      label: 'tab.personal' as const,
      available: () => route.value.path === '/mail/u/inbox' && n <= TAB_KINDS.length + customTabs().length,
      run: () => setQuery({ tab: n <= TAB_KINDS.length ? TAB_KINDS[n - 1] : `custom:${customTabs()[n - 1 - TAB_KINDS.length].id}`, t: undefined }),
    })),
  ]);
}

// n/p move between messages in the reader, j/k between conversations.
const READER_KEYS: Record<string, string> = { n: 'nextMessage', p: 'prevMessage' };

export function installKeyboard(target: Window = window): () => void {
  const interp = new KeyInterpreter();
  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented) return;
    const typing = (e.target as HTMLElement | null)?.closest?.('input,textarea,select,[contenteditable="true"]');
    let id = !typing && !e.ctrlKey && !e.metaKey && !interp.pending() && READER_KEYS[e.key] ? READER_KEYS[e.key] : interp.interpret(e);
    if (!id || !actionAllowedOn(route.value.path, id)) return;
    // Inside a dialog only Esc and chords act on the page.
    if ((e.target as HTMLElement | null)?.closest?.('[role="dialog"]') && id !== 'back' && id !== 'palette') return;
    if (id === 'open' && (e.target as HTMLElement | null)?.closest?.('button,a')) return;
    if (runAction(id)) {
      e.preventDefault();
      settleFocus();
    }
    id = '';
  };
  target.addEventListener('keydown', onKey);
  const unguard = guardFocus(target.document);
  return () => {
    target.removeEventListener('keydown', onKey);
    unguard();
  };
}
