// Mail home: sidebar · thread list · reader. The route decides the view, tab and open thread.
import { useEffect } from 'preact/hooks';
import { t } from '../i18n';
import { route, navigate, setQuery } from '../stores/router';
import * as list from '../stores/threadList';
import { openThread, closeThread, openId } from '../stores/thread';
import { viewFromRoute, tabFromQuery, viewKey } from '../lib/views';
import { runLocalSearch, clearSearch } from '../stores/search';
import { mail } from '../ipc/mail';
import { findMailbox } from '../stores/accounts';
import { failedPanelOpen, recentPanelOpen } from '../stores/ops';
import { RecentActionsPanel } from './RecentActions';
import { snoozeFor, followUpFor, moveFor, sourceOf } from '../stores/ui';
import { MovePicker } from './MovePicker';
import { SourceView } from './SourceView';
import { Sidebar } from './Sidebar';
import { OfflineLine } from './OfflineLine';
import { RowMenu } from './RowMenu';
import { rowMenu } from '../stores/rowMenu';
import { SidebarToggle } from '../components/SidebarToggle';
import { ThreadListPane } from './ThreadListPane';
import { Reader } from './Reader';
import { DraftsView } from './compose/DraftsView';
import { SearchBar } from './SearchBar';
import { FailedOpsPanel } from './FailedOps';
import { SnoozePicker, FollowUpPicker } from './Pickers';
import { toggleTheme, effectiveTheme } from '../stores/theme';
import type { ThreadRow } from '../ipc/types';

let lastListKey = '';

export function openRow(row: ThreadRow): void {
  setQuery({ t: row.threadId }, false);
}

export function backToList(): void {
  setQuery({ t: undefined }, false);
  setTimeout(() => document.getElementById('thread-list')?.focus(), 0);
}

export function MailHome() {
  const r = route.value;

  // The list follows the path and tab; the reader follows ?t=.
  useEffect(() => {
    if (r.path === '/mail/search') {
      const q = r.query.q ?? '';
      const key = `search:${q}`;
      if (key !== lastListKey) {
        lastListKey = key;
        void runLocalSearch(q);
      }
      return;
    }
    if (r.path === '/mail/drafts') {
      lastListKey = r.path;
      return;
    }
    const v = viewFromRoute(r.path, r.query);
    if (!v) {
      navigate('/mail/u/inbox', {}, true);
      return;
    }
    const tab = tabFromQuery(r.query.tab) ?? (v.kind === 'unified' && v.role === 'inbox' ? { kind: 'personal' as const } : undefined);
    const key = `${viewKey(v)}|${tab ? JSON.stringify(tab) : ''}`;
    if (key !== lastListKey) {
      lastListKey = key;
      clearSearch();
      if (v.kind === 'mailbox') void mail.openFolder(v.mailboxId).catch(() => undefined);
      void list.openView(v, tab);
    }
  }, [r.path, r.query.q, r.query.tab, r.query.mailbox]);

  useEffect(() => {
    const id = r.query.t;
    if (id && id !== openId.value) void openThread(id, list.rowById(id));
    else if (!id && openId.value) closeThread();
  }, [r.query.t]);

  useEffect(() => () => {
    lastListKey = '';
  }, []);

  const mailboxMissing = r.path === '/mail/m' && r.query.mailbox && !findMailbox(r.query.mailbox);
  void mailboxMissing;

  return (
    <div class={`mail-home${openId.value ? ' reading' : ''}`}>
      <Sidebar />
      <div class="workspace">
        <header class="topbar">
          <SidebarToggle />
          <SearchBar />
          <button class="icon-button" aria-label={t('action.theme')} title={t('action.theme')} onClick={toggleTheme}>
            {effectiveTheme() === 'dark' ? '☀' : '☾'}
          </button>
        </header>
        <OfflineLine />
        <main class="panes">
          {r.path === '/mail/drafts' ? <DraftsView /> : (
            <>
              <ThreadListPane onOpen={openRow} />
              <Reader onBack={backToList} />
            </>
          )}
          {/* In the main landmark with the rows it acts on. */}
          {rowMenu.value && <RowMenu />}
        </main>
      </div>
      {failedPanelOpen.value && <FailedOpsPanel />}
      {recentPanelOpen.value && <RecentActionsPanel />}
      {snoozeFor.value && <SnoozePicker />}
      {followUpFor.value && <FollowUpPicker />}
      {moveFor.value && <MovePicker />}
      {sourceOf.value && <SourceView />}
    </div>
  );
}
