import { describe, expect, it } from 'vitest';
import { parseSearch, localMidnight } from './searchParser';

const ctx = {
  mailboxByName: (n: string) => (n.toLowerCase() === 'project x' ? 'acc|Project X' : undefined),
  accountByAddress: (a: string) => (a === 'ada@work.example' ? 'acc-work' : undefined),
};

describe('search parser', () => {
  it.each([
    ['hello world', { words: ['hello', 'world'] }],
    ['from:grace is:unread', { from: ['grace'], isUnread: true }],
    ['from:grace from:alan to:ada subject:"quarterly plan"', { from: ['grace', 'alan'], to: ['ada'], subject: ['quarterly plan'] }],
    ['"exact phrase" tail', { words: ['exact phrase', 'tail'] }],
    ['has:attachment is:pinned', { hasAttachment: true, isPinned: true }],
    ['in:archive', { inRole: 'archive' }],
    ['in:"Project X" report', { inMailboxId: 'acc|Project X', words: ['report'] }],
    ['in:nowhere', { words: ['in:nowhere'] }],
    ['account:ada@work.example invoice', { accountId: 'acc-work', words: ['invoice'] }],
    ['label:red is:starred has:drive', { words: ['label:red', 'is:starred', 'has:drive'] }],
    ['before:2026-13-40', { words: ['before:2026-13-40'] }],
    ['FROM:Grace', { from: ['Grace'] }],
    ['', {}],
    ['   ', {}],
  ])('%j', (text, expected) => {
    expect(parseSearch(text, ctx)).toEqual(expected);
  });

  it('turns dates into local midnight and leaves unset keys out', () => {
    const q = parseSearch('after:2026-01-02 before:2026/02/03', ctx);
    expect(q).toEqual({ afterMs: new Date(2026, 0, 2).getTime(), beforeMs: new Date(2026, 1, 3).getTime() });
    expect(Object.values(q)).not.toContain(null);
    expect(Object.values(q)).not.toContain(undefined);
    expect(localMidnight('2026-02-30')).toBeNull();
  });
});
