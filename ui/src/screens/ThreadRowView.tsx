// One conversation row: senders, subject and preview, date, and its chips.
import { Component } from 'preact';
import { t, listDate, isoDate, shortTime } from '../i18n';
import { Icon } from '../components/Icon';
import type { ThreadRow } from '../ipc/types';
import { accounts } from '../stores/accounts';
import * as list from '../stores/threadList';
import { openRowMenu } from '../stores/rowMenu';

export const ROW_HEIGHT = 76;
export const COMPACT_ROW_HEIGHT = 58;

// The list's row height for the chosen density (the rows' own style follows the same setting).
export function rowHeightFor(density: 'comfortable' | 'compact'): number {
  return density === 'compact' ? COMPACT_ROW_HEIGHT : ROW_HEIGHT;
}

function senderText(row: ThreadRow): string {
  const own = new Set(accounts.value.map((a) => a.address.toLowerCase()));
  const names = row.senders.map((s) => (own.has(s.email.toLowerCase()) ? t('list.me') : s.name || s.email));
  const uniq = [...new Set(names)];
  return uniq.length ? uniq.slice(0, 3).join(', ') : t('list.unknownSender');
}

function hasChips(r: ThreadRow): boolean {
  return r.priority || r.muted || r.snoozedUntilMs !== null || r.followUpAtMs !== null || r.returnReason !== null ||
    r.outboxState !== null || r.hasAttachments || r.hasInvite;
}

export function Chips({ row }: { row: ThreadRow }) {
  const now = Date.now();
  return (
    <span class="chips">
      {row.priority && <span class="chip chip-accent">{t('chip.priority')}</span>}
      {row.muted && <span class="chip"><Icon name="mute" size={12} />{t('chip.muted')}</span>}
      {row.snoozedUntilMs !== null && row.snoozedUntilMs > now && (
        <span class="chip">{t('chip.snoozedUntil', { time: shortTime(row.snoozedUntilMs) })}</span>
      )}
      {row.followUpAtMs !== null && <span class="chip chip-accent">{t('chip.followUp')}</span>}
      {row.returnReason === 'reply' && <span class="chip chip-accent">{t('chip.replied')}</span>}
      {row.returnReason === 'snooze' && <span class="chip chip-accent">{t('chip.snoozeEnded')}</span>}
      {row.outboxState && (
        <span class="chip">
          {row.outboxState === 'pending' ? t('chip.outbox.pending') : row.outboxState === 'in_flight' ? t('chip.outbox.in_flight') : t('chip.outbox.unconfirmed')}
        </span>
      )}
      {row.hasAttachments && <span class="chip-icon" title={t('chip.attachment')}><Icon name="clip" size={14} /><span class="sr-only">{t('chip.attachment')}</span></span>}
      {row.hasInvite && <span class="chip-icon" title={t('chip.invite')}><Icon name="calendar" size={14} /><span class="sr-only">{t('chip.invite')}</span></span>}
    </span>
  );
}

interface RowProps {
  row: ThreadRow;
  index: number;
  total: number;
  focused: boolean;
  selected: boolean;
  open: boolean;
  onOpen: (row: ThreadRow) => void;
}

// Scrolling re-renders the virtual list every frame; rows whose props did not change skip it.
export class ThreadRowView extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return p.row !== next.row || p.index !== next.index || p.total !== next.total || p.focused !== next.focused ||
      p.selected !== next.selected || p.open !== next.open || p.onOpen !== next.onOpen;
  }

  render() {
    return <RowBody {...this.props} />;
  }
}

// The row last pressed with another button than the first. Releasing a right-click can reach the
// page as a primary click (WebKit's automation reports the release that way): that is no open.
let secondaryPress: string | null = null;

function RowBody({ row, index, total, focused, selected, open, onOpen }: RowProps) {
  // As in every desktop list: a click opens, Ctrl+click adds or removes the row from the selection,
  // Shift+click selects up to it; other buttons never open it.
  const onClick = (e: MouseEvent) => {
    const pressed = secondaryPress;
    secondaryPress = null;
    if (e.button !== 0 || pressed === row.threadId) return;
    if (e.ctrlKey || e.metaKey) {
      list.toggleSelect(row.threadId);
      list.focusId.value = row.threadId;
    } else if (e.shiftKey) {
      list.selectRange(row.threadId);
      list.focusId.value = row.threadId;
    } else {
      if (list.selected.value.size) list.selected.value = new Set();
      onOpen(row);
    }
  };
  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    openRowMenu(row.threadId, e.clientX, e.clientY);
  };
  const hue = accounts.value.find((a) => a.id === row.accountId)?.hue;
  return (
    <div
      id={`row-${row.threadId}`}
      role="option"
      aria-selected={selected || open}
      aria-setsize={total}
      aria-posinset={index + 1}
      data-thread-id={row.threadId}
      class={`row${row.unread ? ' unread' : ''}${focused ? ' focused' : ''}${selected ? ' selected' : ''}${open ? ' open' : ''}`}
      onClick={onClick}
      onContextMenu={onContextMenu}
      onMouseDown={(e) => {
        secondaryPress = e.button !== 0 ? row.threadId : null;
        // Shift+click extends the selection, not a text selection across the rows.
        if (e.shiftKey) e.preventDefault();
      }}
    >
      <span class="row-account" style={hue !== undefined && accounts.value.length > 1 ? { background: `hsl(${hue} 65% 48%)` } : undefined} aria-hidden="true" />
      <div class="row-main">
        <div class="row-line1">
          {row.unread && <span class="unread-dot" aria-hidden="true" />}
          {row.unread && <span class="sr-only">{t('chip.unread')}</span>}
          <span class="row-senders">{senderText(row)}</span>
          {row.messageCount > 1 && <span class="row-count">{row.messageCount}</span>}
          {row.pinned && <span class="row-pin" title={t('list.pinned')}><Icon name="pin" size={13} /></span>}
          <time class="row-date" dateTime={isoDate(row.lastDateMs)}>
            {listDate(row.lastDateMs)}
          </time>
        </div>
        <div class="row-line2">
          <span class="row-subject">{row.subject || t('list.noSubject')}</span>
          {row.snippet && <span class="row-snippet"> — {row.snippet}</span>}
        </div>
        {hasChips(row) && <div class="row-line3"><Chips row={row} /></div>}
      </div>
    </div>
  );
}
