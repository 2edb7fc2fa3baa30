// The list pane: title, tabs, the virtual list (a listbox), and its loading, empty and error states.
import { useCallback, useEffect, useMemo, useRef } from 'preact/hooks';
import { CustomTabButtons } from './settings/CustomTabButtons';
import { t, type TextKey } from '../i18n';
import * as list from '../stores/threadList';
import { openId } from '../stores/thread';
import { countFor, counts } from '../stores/counts';
import { accounts, findMailbox } from '../stores/accounts';
import { setQuery, route } from '../stores/router';
import { mail } from '../ipc/mail';
import { LIST_ERRORS } from '../i18n/errors';
import { VirtualList } from '../components/VirtualList';
import { ErrorBar } from '../components/ErrorBar';
import { ThreadRowView, rowHeightFor } from './ThreadRowView';
import { readerPrefs } from '../stores/settings';
import { hasTabs, countKey, viewKey } from '../lib/views';
import { mailboxLabel } from '../lib/mailboxName';
import type { TabIn, ThreadRow, ViewIn } from '../ipc/types';
import { serverResults, serverNote, searchText } from '../stores/search';
import { ServerResults } from './ServerResults';
import { OutboxPanel } from './OutboxPanel';
import { SelectionBar } from './SelectionBar';
import { SyncLine, LoadOlder } from './HistoryControls';
import { FolderRefused, folderFault } from './FolderRefused';
import { folderStepFault } from '../i18n/folderErrors';

const TABS: { kind: 'personal' | 'newsletters' | 'notifications'; label: TextKey }[] = [
  { kind: 'personal', label: 'tab.personal' },
  { kind: 'newsletters', label: 'tab.newsletters' },
  { kind: 'notifications', label: 'tab.notifications' },
];

export function viewTitle(v: ViewIn | null): string {
  if (!v) return t('nav.inbox');
  switch (v.kind) {
    case 'unified':
      return t(`nav.${v.role}` as TextKey);
    case 'mailbox': {
      // An account's own inbox is "Inbox", whatever the server calls it ("INBOX").
      const box = findMailbox(v.mailboxId);
      return box ? mailboxLabel(box) : '';
    }
    case 'snoozed':
      return t('nav.snoozed');
    case 'followups':
      return t('nav.followups');
    case 'new_senders':
      return t('nav.screener');
    case 'outbox':
      return t('nav.outbox');
  }
}

function emptyText(v: ViewIn | null, search: boolean): string {
  if (search) return t('list.empty.search');
  if (!v) return t('list.empty.generic');
  if (v.kind === 'unified' && v.role === 'inbox') return t('list.empty.inbox');
  if (v.kind === 'snoozed') return t('list.empty.snoozed');
  if (v.kind === 'followups') return t('list.empty.followups');
  if (v.kind === 'new_senders') return t('list.empty.screener');
  return t('list.empty.generic');
}

function Tabs({ v }: { v: ViewIn }) {
  const current = list.tab.value?.kind ?? 'personal';
  void counts.value;
  return (
    <div class="tabs" role="tablist" aria-label={viewTitle(v)}>
      {TABS.map((x, i) => {
        const tab: TabIn = { kind: x.kind };
        const n = countFor(countKey(v, tab));
        return (
          <button key={x.kind} role="tab" aria-selected={current === x.kind} class={`tab${current === x.kind ? ' active' : ''}`}
            aria-keyshortcuts={`${i + 1}`} title={`${t(x.label)} (${i + 1})`}
            onClick={() => setQuery({ tab: x.kind, t: undefined })}>
            {t(x.label)}{n > 0 && <span class="count">{n}</span>}
          </button>
        );
      })}
      <CustomTabButtons v={v} />
    </div>
  );
}

function Skeleton() {
  return (
    <div class="skeleton-list" aria-hidden="true">
      {Array.from({ length: 8 }, (_, i) => (
        <div key={i} class="skeleton-row"><span class="sk sk-a" /><span class="sk sk-b" /><span class="sk sk-c" /></div>
      ))}
    </div>
  );
}

// Visible rows are reported (debounced) so the core fetches their bodies first.
function useVisibleReporter() {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  return (ids: string[]) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void mail.setVisible(ids.slice(0, 500)).catch(() => undefined), 200);
  };
}

type Item = { header: string } | ThreadRow;

export function ThreadListPane({ onOpen }: { onOpen: (row: ThreadRow) => void }) {
  const v = list.view.value;
  const search = list.searchMode.value;
  const rows = list.shownRows.value;
  const status = list.status.value;
  const report = useVisibleReporter();
  const mailboxRole = v?.kind === 'mailbox' ? findMailbox(v.mailboxId)?.role : undefined;
  const outbox = !search && v?.kind === 'outbox';
  const refused = search ? null : folderFault(v?.kind === 'mailbox' ? v.mailboxId : undefined);

  // Pinned rows lead the first page under their own heading.
  const items: Item[] = useMemo(() => {
    const pinned = rows.filter((r) => r.pinned);
    if (search || pinned.length === 0 || pinned.length === rows.length) return rows;
    return [{ header: t('list.pinned') }, ...pinned, { header: t('list.others') }, ...rows.filter((r) => !r.pinned)];
  }, [rows, search]);
  const [rowIndex, posOf] = useMemo(() => {
    const m = new Map<string, number>();
    const pos = new Map<string, number>();
    let n = 0;
    items.forEach((it, i) => {
      if ('threadId' in it) {
        m.set(it.threadId, i);
        pos.set(it.threadId, n++);
      }
    });
    return [m, pos];
  }, [items]);

  const focus = list.focusId.value;
  const focusItem = focus ? rowIndex.get(focus) ?? -1 : -1;
  const title = search ? t('search.results') : viewTitle(v);
  const activeDescendant = focus && rowIndex.has(focus) ? `row-${focus}` : undefined;

  const onRange = (first: number, last: number) => {
    const ids: string[] = [];
    for (let i = first; i <= last && i < items.length; i++) {
      const it = items[i];
      if ('threadId' in it) ids.push(it.threadId);
    }
    if (ids.length) report(ids);
    if (last >= items.length - 20) void list.loadMore();
  };

  const openRow = useCallback((row: ThreadRow) => {
    list.focusId.value = row.threadId;
    onOpen(row);
  }, [onOpen]);

  const firstRows = rows.length > 0 && status === 'ready';
  useEffect(() => {
    if (!firstRows) return;
    list.mark('tevra:rows-rendered');
    requestAnimationFrame(() => list.mark('tevra:rows-painted'));
  }, [firstRows, v]);

  const accountForBackfill = v?.kind === 'mailbox' ? findMailbox(v.mailboxId)?.accountId : undefined;
  const backfillTargets = accountForBackfill ? [accountForBackfill] : accounts.value.map((a) => a.id);
  const shownAccounts = accounts.value.filter((a) => backfillTargets.includes(a.id));

  return (
    <section class="list-pane" aria-label={title} tabIndex={-1}>
      <header class="pane-head">
        <h1 class="pane-title">{title}</h1>
        {search && <span class="muted">{searchText.value}</span>}
      </header>
      {!search && <SyncLine list={shownAccounts} />}
      {!search && v && hasTabs(v, mailboxRole) && <Tabs v={v} />}
      {!outbox && <SelectionBar />}
      {outbox && <OutboxPanel />}
      {!outbox && list.listError.value !== null && status !== 'loading' && (
        <ErrorBar error={list.listError.value} table={LIST_ERRORS} onRetry={() => (status === 'error' ? void list.openView(v!, list.tab.value) : void list.reread())} />
      )}
      {!outbox && status === 'loading' && <Skeleton />}
      {refused !== null && v?.kind === 'mailbox' && <FolderRefused key={v.mailboxId} mailboxId={v.mailboxId} fault={refused} />}
      {!outbox && status === 'ready' && rows.length === 0 && (refused !== null && !folderStepFault(refused) ? (
        <div class="empty" role="status">{t('list.empty.refused')}</div>
      ) : (
        <div class="empty" role="status"><Icon0 />{emptyText(v, search)}</div>
      ))}
      {rows.length > 0 && (
        <VirtualList
          items={items}
          rowHeight={rowHeightFor(readerPrefs.value.density)}
          keepInView={focusItem}
          onRange={onRange}
          listProps={{
            role: 'listbox',
            id: 'thread-list',
            tabIndex: 0,
            'aria-label': t('list.label'),
            'aria-activedescendant': activeDescendant,
            'aria-multiselectable': true,
            'data-view-key': v ? viewKey(v) : '',
            onFocus: () => {
              if (!list.focusId.value) list.focusAt(0);
            },
          }}
          renderRow={(it, i) =>
            'header' in it ? (
              <div class="group-head" aria-hidden="true">{it.header}</div>
            ) : (
              <ThreadRowView
                row={it}
                index={posOf.get(it.threadId) ?? 0}
                total={rows.length}
                focused={it.threadId === focus}
                selected={list.selected.value.has(it.threadId)}
                open={openId.value === it.threadId}
                onOpen={openRow}
              />
            )
          }
        />
      )}
      {/* A folder that can't be opened can't have its older mail fetched either: nothing is offered there. */}
      {!search && status === 'ready' && list.next.value === null && v?.kind !== 'outbox' && refused === null && <LoadOlder list={shownAccounts} />}
      {search && (serverResults.value.length > 0 || serverNote.value) && <ServerResults />}
      <span hidden>{route.value.path}</span>
    </section>
  );
}

function Icon0() {
  return <span class="empty-mark" aria-hidden="true">✓</span>;
}
