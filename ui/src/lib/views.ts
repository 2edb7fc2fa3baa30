// Views of the thread list: their key (as the core names them in events and counts) and route.
import type { MailboxRole, TabIn, ViewIn } from '../ipc/types';

export function viewKey(view: ViewIn): string {
  switch (view.kind) {
    case 'unified':
      return `unified:${view.role}`;
    case 'mailbox':
      return `mailbox:${view.mailboxId}`;
    default:
      return view.kind;
  }
}

export function tabKeyPart(tab: TabIn): string {
  return tab.kind === 'custom' ? `custom:${tab.customTabId ?? ''}` : tab.kind;
}

export function countKey(view: ViewIn, tab?: TabIn): string {
  return tab ? `${viewKey(view)}|${tabKeyPart(tab)}` : viewKey(view);
}

export function sameView(a: ViewIn, b: ViewIn): boolean {
  return viewKey(a) === viewKey(b);
}

// Inbox views hide snoozed and muted rows (the core only records them).
export function isInboxView(view: ViewIn, mailboxRole?: MailboxRole): boolean {
  return (view.kind === 'unified' && view.role === 'inbox') || (view.kind === 'mailbox' && mailboxRole === 'inbox');
}

export function hasTabs(view: ViewIn, mailboxRole?: MailboxRole): boolean {
  return isInboxView(view, mailboxRole);
}

export type Place = 'inbox' | 'snoozed' | 'followups' | 'screener' | 'drafts' | 'outbox' | 'sent' | 'archive' | 'spam' | 'trash' | 'all';

// Route path ↔ view.
export function viewFromRoute(path: string, query: Record<string, string>): ViewIn | null {
  const unified = path.match(/^\/mail\/u\/(\w+)$/);
  if (unified) return { kind: 'unified', role: unified[1] as MailboxRole };
  if (path === '/mail/m' && query.mailbox) return { kind: 'mailbox', mailboxId: query.mailbox };
  if (path === '/mail/snoozed') return { kind: 'snoozed' };
  if (path === '/mail/followups') return { kind: 'followups' };
  if (path === '/mail/screener') return { kind: 'new_senders' };
  if (path === '/mail/outbox') return { kind: 'outbox' };
  if (path === '/mail/drafts') return { kind: 'unified', role: 'drafts' };
  return null;
}

export function routeForView(view: ViewIn): { path: string; query: Record<string, string> } {
  switch (view.kind) {
    case 'unified':
      return view.role === 'drafts' ? { path: '/mail/drafts', query: {} } : { path: `/mail/u/${view.role}`, query: {} };
    case 'mailbox':
      return { path: '/mail/m', query: { mailbox: view.mailboxId } };
    case 'snoozed':
      return { path: '/mail/snoozed', query: {} };
    case 'followups':
      return { path: '/mail/followups', query: {} };
    case 'new_senders':
      return { path: '/mail/screener', query: {} };
    case 'outbox':
      return { path: '/mail/outbox', query: {} };
  }
}

export function tabFromQuery(q: string | undefined): TabIn | undefined {
  if (!q) return undefined;
  if (q.startsWith('custom:')) return { kind: 'custom', customTabId: q.slice(7) };
  if (q === 'personal' || q === 'newsletters' || q === 'notifications') return { kind: q };
  return undefined;
}
