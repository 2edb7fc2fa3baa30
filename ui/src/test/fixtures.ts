// Two accounts and a dozen conversations, enough to show every list and reader state.
import type { AccountView, MailboxView, MessageView, ThreadRow } from '../ipc/types';

const HOUR = 3600_000;
export const NOW = Date.UTC(2026, 11, 14, 9, 0, 0);

export const ACCOUNTS: AccountView[] = [
  { id: 'acc-work', address: 'ada@work.example', displayName: 'Ada Work', provider: 'imap', hue: 210, syncState: 'idle', backfillProgress: null, lastError: null, historyDepth: 'twelveMonths', lastSyncedMs: NOW, push: true, historyHeld: false, withheldCount: 0, withheldBreaking: 0, backfillWaitsOn: null },
  { id: 'acc-home', address: 'ada@home.example', displayName: '', provider: 'gmail', hue: 140, syncState: 'idle', backfillProgress: null, lastError: null, historyDepth: 'twelveMonths', lastSyncedMs: NOW, push: false, historyHeld: false, withheldCount: 0, withheldBreaking: 0, backfillWaitsOn: null },
];

export function mailboxesFor(accountId: string): MailboxView[] {
  const box = (path: string, role: MailboxView['role'], unread = 0, total = 0): MailboxView => ({
    id: `${accountId}|${path}`, accountId, name: path.split('/').pop()!, path, role, unread, total, lastError: null, tryPending: false,
  });
  return [box('INBOX', 'inbox', 3, 10), box('Sent', 'sent'), box('Archive', 'archive'), box('Trash', 'trash'), box('Junk', 'spam'), box('Projects', 'custom'), box('Projects/Apollo', 'custom', 1, 2)];
}

const people = [
  ['Grace Hopper', 'grace@navy.example'], ['Alan Turing', 'alan@bletchley.example'], ['Katherine Johnson', 'kj@nasa.example'],
  ['Linus', 'linus@kernel.example'], ['Margaret Hamilton', 'mh@apollo.example'], ['Newsletter', 'news@letters.example'],
];
const subjects = [
  'Compiler review on Thursday', 'Re: Enigma settings for next week', 'Trajectory numbers', 'Patch series v3',
  'Apollo guidance software', 'Weekly digest', 'Lunch?', 'Quarterly plan draft', 'Invoice 2026-114', 'Conference travel',
  'Your account statement', 'Team offsite photos',
];

export function makeRows(n = 12, prefix = 't'): ThreadRow[] {
  return Array.from({ length: n }, (_, i) => {
    const [name, email] = people[i % people.length];
    return {
      threadId: `${prefix}${i + 1}`,
      accountId: i % 3 === 2 ? 'acc-home' : 'acc-work',
      subject: subjects[i % subjects.length],
      snippet: `Preview line of conversation ${i + 1}, a little text so the row has something to show.`,
      senders: [{ name, email }],
      lastDateMs: NOW - i * 5 * HOUR,
      messageCount: (i % 3) + 1,
      unread: i % 2 === 0,
      pinned: i === 3,
      hasAttachments: i % 4 === 1,
      hasInvite: i === 2,
      tab: i === 5 ? 'newsletters' : 'personal',
      priority: i === 0,
      muted: false,
      snoozedUntilMs: null,
      followUpAtMs: i === 7 ? NOW + 24 * HOUR : null,
      returnReason: i === 8 ? 'snooze' : null,
      outboxState: null,
    };
  });
}

export function messagesFor(row: ThreadRow): MessageView[] {
  return Array.from({ length: row.messageCount }, (_, j) => ({
    id: `m${row.threadId.replace(/\D/g, '')}-${j}`,
    messageId: `${row.threadId}.${j}@example`,
    from: row.senders[0],
    to: [{ name: 'Ada', email: 'ada@work.example' }],
    cc: [],
    dateMs: row.lastDateMs - (row.messageCount - 1 - j) * HOUR,
    subject: row.subject,
    snippet: row.snippet,
    unread: row.unread,
    bodyState: 'full',
    html: j === row.messageCount - 1 && row.threadId.endsWith('2')
      ? `<p>Hello Ada,</p><p>The numbers are attached. <a href="https://example.com/report">example.com/report</a></p><img src="https://tracker.example/p.gif" width="1" height="1"><img src="https://images.example/chart.png" alt="Chart">`
      : null,
    text: `Hello Ada,\n\n${row.snippet}\n\nBest,\n${row.senders[0].name}\n\n> earlier text quoted here\n> and more`,
    quoteOffset: null,
    trackerCount: row.threadId.endsWith('2') ? 1 : 0,
    attachments: row.hasAttachments ? [{ id: '1', filename: 'report.pdf', mime: 'application/pdf', size: 120_000, isInline: false, contentId: null, sizeExact: true }] : [],
    listUnsubscribe: row.tab === 'newsletters' ? '<https://letters.example/unsub>' : null,
    hasInvite: row.hasInvite,
    size: 4_000,
  }));
}
