// Unified places, then each account with its state and mailbox tree; in the footer the changes still
// syncing (with why those that failed once wait) and the failed actions.
import { t, type TextKey } from '../i18n';
import { Icon } from '../components/Icon';
import { accounts, mailboxes } from '../stores/accounts';
import { fetchingOlder, syncText } from '../stores/history';
import { counts, countFor } from '../stores/counts';
import { failedOps, failedOpsError, failedPanelOpen, recentPanelOpen } from '../stores/ops';
import { navigate, route } from '../stores/router';
import { KEY_LABEL } from '../keyboard/keymap';
import { openComposer } from '../stores/compose';
import { WaitingOps } from './WaitingOps';
import { sidebarOpen } from '../stores/ui';
import { useEffect, useRef } from 'preact/hooks';
import { inSidebarOrder, mailboxDepth, mailboxLabel } from '../lib/mailboxName';
import type { AccountView } from '../ipc/types';
import { folderFaultWords, folderStepFault } from '../i18n/folderErrors';

interface Place {
  path: string;
  label: TextKey;
  countKey?: string;
  action: string;
  icon: string;
}

const PLACES: Place[] = [
  { path: '/mail/u/inbox', label: 'nav.inbox', countKey: 'unified:inbox', action: 'goInbox', icon: 'inbox' },
  { path: '/mail/snoozed', label: 'nav.snoozed', countKey: 'snoozed', action: 'goSnoozed', icon: 'clock' },
  { path: '/mail/followups', label: 'nav.followups', countKey: 'followups', action: 'goFollowups', icon: 'bell' },
  { path: '/mail/screener', label: 'nav.screener', countKey: 'new_senders', action: 'goScreener', icon: 'user' },
  { path: '/mail/drafts', label: 'nav.drafts', action: 'goDrafts', icon: 'draft' },
  { path: '/mail/outbox', label: 'nav.outbox', action: 'goOutbox', icon: 'outbox' },
  { path: '/mail/u/sent', label: 'nav.sent', action: 'goSent', icon: 'sent' },
  { path: '/mail/u/archive', label: 'nav.archive', action: 'goArchive', icon: 'archive' },
  { path: '/mail/u/spam', label: 'nav.spam', countKey: 'unified:spam', action: 'goSpam', icon: 'spam' },
  { path: '/mail/u/trash', label: 'nav.trash', action: 'goTrash', icon: 'trash' },
];

const PAGES: Place[] = [
  { path: '/calendar', label: 'nav.calendar', action: 'goCalendar', icon: 'calendar' },
  { path: '/notes', label: 'nav.notes', action: 'goNotes', icon: 'note' },
  { path: '/time', label: 'nav.time', action: 'goTime', icon: 'clock' },
  { path: '/agent', label: 'nav.agent', action: 'goAgent', icon: 'agent' },
];

const ROLE_ICON: Record<string, string> = {
  inbox: 'inbox', sent: 'sent', drafts: 'draft', archive: 'archive', all: 'all', trash: 'trash', spam: 'spam', custom: 'folder',
};

function NavItem({ active, label, count, onClick, icon, keys, depth = 0, id, error }: {
  active: boolean; label: string; count?: number; onClick: () => void; icon: string; keys?: string; depth?: number; id?: string;
  error?: string | null;
}) {
  const why = folderFaultWords(error);
  const said = folderStepFault(error) ? t('mailbox.stepError') : t('mailbox.error');
  const problem = error ? (why ? `${said} ${why}` : said) : null;
  return (
    <li>
      <a
        href="#"
        id={id}
        class={`nav-item${active ? ' active' : ''}`}
        aria-current={active ? 'page' : undefined}
        aria-keyshortcuts={keys}
        title={keys ? `${label} (${keys})` : label}
        style={depth ? { paddingLeft: `${12 + depth * 14}px` } : undefined}
        onClick={(e) => {
          e.preventDefault();
          onClick();
        }}
      >
        <Icon name={icon} />
        <span class="nav-label">{label}</span>
        {problem && <span class="folder-error" role="img" aria-label={problem} title={problem}>!</span>}
        {count ? <span class="count" aria-label={`${count}`}>{count}</span> : null}
      </a>
    </li>
  );
}

function AccountState({ a }: { a: AccountView }) {
  // An idle account still fetching older mail (between a restarted task's pass and its fetch) keeps its bar.
  switch (a.syncState === 'idle' && fetchingOlder(a) ? 'backfilling' : a.syncState) {
    case 'first_sync':
    case 'syncing':
      return <span class="acct-state" title={t('account.syncing')}><span class="mini-spinner" aria-hidden="true" /><span class="sr-only">{t('account.syncing')}</span></span>;
    case 'backfilling': {
      const text = syncText(a);
      // A figure not yet known shows as a bar under way, not as an empty one.
      return text ? <progress class="acct-progress" max={1} value={a.backfillProgress ?? undefined} aria-label={text} /> : null;
    }
    case 'offline':
      return <span class="acct-state muted">{t('account.offline')}</span>;
    case 'error':
      return <span class="acct-state muted" title={a.lastError ?? undefined}>{t('account.error')}</span>;
    default:
      return null;
  }
}

function AccountTree({ a }: { a: AccountView }) {
  const boxes = inSidebarOrder(mailboxes.value[a.id] ?? []);
  const current = route.value.query.mailbox;
  return (
    <section class="account" aria-label={a.address}>
      <div class="account-head">
        <span class="chip-dot" style={{ background: `hsl(${a.hue} 65% 48%)` }} aria-hidden="true" />
        <span class="account-name" title={a.address}>{a.displayName || a.address}</span>
        <AccountState a={a} />
      </div>
      {syncText(a) && <div class="account-sync muted small" data-account-sync={a.id}>{syncText(a)}</div>}
      {a.withheldCount - (a.withheldBreaking ?? 0) > 0 && (
        <div class="account-sync muted small" data-account-withheld={a.id}>
          {t('account.withheld', { n: a.withheldCount - (a.withheldBreaking ?? 0) })}
        </div>
      )}
      {(a.withheldBreaking ?? 0) > 0 && (
        <div class="account-sync muted small" data-account-withheld-breaking={a.id}>
          {t('account.withheldBreaking', { n: a.withheldBreaking })}
        </div>
      )}
      {a.syncState === 'reconnect' && (
        <button class="banner-button" onClick={() => navigate('/connect', { account: a.id })}>
          {t('account.reconnect', { address: a.address })}
        </button>
      )}
      <ul class="nav-list">
        {boxes.map((b) => (
          <NavItem
            key={b.id}
            active={route.value.path === '/mail/m' && current === b.id}
            label={mailboxLabel(b)}
            count={b.role === 'inbox' ? countFor(`mailbox:${b.id}`) || b.unread : b.role === 'custom' ? b.unread : 0}
            icon={ROLE_ICON[b.role] ?? 'folder'}
            depth={mailboxDepth(b)}
            error={b.lastError}
            onClick={() => navigate('/mail/m', { mailbox: b.id })}
          />
        ))}
      </ul>
    </section>
  );
}

// Over the page (a narrow window), a choice made in the sidebar folds it away again.
function closeDrawer(e: Event): void {
  if (!sidebarOpen.value) return;
  if (e instanceof KeyboardEvent) {
    if (e.key !== 'Escape') return;
    e.stopPropagation();
    sidebarOpen.value = false;
    document.getElementById('sidebar-toggle')?.focus();
    return;
  }
  if ((e.target as Element).closest('a, button')) sidebarOpen.value = false;
}

export function Sidebar() {
  const path = route.value.path;
  const pending = counts.value.pendingOps;
  const open = sidebarOpen.value;
  const ref = useRef<HTMLElement>(null);
  useEffect(() => {
    if (open) ref.current?.querySelector<HTMLElement>('.nav-item')?.focus();
  }, [open]);
  return (
    <nav ref={ref} class={`sidebar${open ? ' open' : ''}`} id="sidebar" aria-label={t('nav.mail')} onClick={closeDrawer} onKeyDown={closeDrawer}>
      <div class="brand"><span class="brand-mark small" aria-hidden="true">T</span>{t('app.name')}</div>
      <button class="button primary compose-button" id="compose-button" aria-keyshortcuts="c" title={`${t('action.compose')} (c)`} onClick={() => openComposer()}>{t('action.compose')}</button>
      <div class="sidebar-scroll">
        <h2 class="nav-heading">{t('nav.unified')}</h2>
        <ul class="nav-list">
          {PLACES.map((p) => (
            <NavItem
              key={p.path}
              active={path === p.path}
              label={t(p.label)}
              count={p.countKey ? countFor(p.countKey) : p.path === '/mail/outbox' ? counts.value.outbox : undefined}
              icon={p.icon}
              keys={KEY_LABEL[p.action]}
              onClick={() => navigate(p.path)}
            />
          ))}
        </ul>
        <h2 class="nav-heading">{t('nav.workspace')}</h2>
        <ul class="nav-list">
          {PAGES.map((p) => (
            <NavItem key={p.path} active={path === p.path} label={t(p.label)} icon={p.icon} keys={KEY_LABEL[p.action]} onClick={() => navigate(p.path)} />
          ))}
        </ul>
        {accounts.value.map((a) => <AccountTree key={a.id} a={a} />)}
      </div>
      <footer class="sidebar-foot">
        {pending > 0 && <span class="muted" role="status">{t('nav.syncingChanges', { n: pending })}</span>}
        {pending > 0 && <WaitingOps />}
        <button class="link-button" id="settings-button" onClick={() => navigate('/settings/accounts')}>{t('action.settings')}</button>
        <button class="link-button" onClick={() => navigate('/connect')}>+ {t('nav.addAccount')}</button>
        <button class="link-button" id="recent-actions-button" onClick={() => (recentPanelOpen.value = true)}>{t('recent.title')}</button>
        <button class="link-button" id="failed-ops-button" onClick={() => (failedPanelOpen.value = true)}>
          {t('nav.failedOps')}
          {failedOpsError.value !== null ? (
            <span class="count danger" title={t('failed.unknown')}><span aria-hidden="true">!</span><span class="sr-only">{t('failed.unknown')}</span></span>
          ) : failedOps.value.length > 0 && <span class="count danger">{failedOps.value.length}</span>}
        </button>
      </footer>
    </nav>
  );
}
