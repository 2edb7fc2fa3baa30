import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { waitReason } from './WaitingOps';
import type { MailCounts, WaitingOp } from '../ipc/types';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const STALLED: WaitingOp = { opId: 'op-7', kind: 'mark_read', subject: 'Lunch?', attempts: 2, lastError: 'imap:io: timed out', notBeforeMs: 0 };
const counts = (pendingOps: number, waitingOps: WaitingOp[]): MailCounts => ({ byViewKey: {}, badge: 0, outbox: 0, pendingOps, waitingOps });
const footer = (p: Page) => p.container.querySelector('.sidebar-foot')!;
const entry = (p: Page) => p.container.querySelector('#waiting-ops .waiting-op');

describe('actions waiting to reach the server', () => {
  it('says which action waits and why, in words, with the raw text under Details, and goes once it is through', async () => {
    page = await openPage({ setup: (core) => core.handle('mail_counts', () => counts(2, [STALLED])) });
    await waitFor(() => expect(entry(page!)).not.toBeNull());
    expect(footer(page).textContent).toContain('Syncing 2 changes');
    expect(entry(page)!.textContent).toContain('Waiting to mark read "Lunch?"');
    expect(entry(page)!.textContent).toContain("The mail server didn't answer in time.");
    // The raw text only once Details is opened.
    expect(entry(page)!.querySelector('code')).toBeNull();
    fireEvent.click(entry(page)!.querySelector('button')!);
    expect(entry(page)!.querySelector('code')?.textContent).toBe('imap:io: timed out');

    // Its next failure has other words, and a next try ahead.
    const later = Date.now() + 3_600_000;
    page.core.emit({ kind: 'counts', counts: counts(1, [{ ...STALLED, kind: 'move', subject: null, attempts: 3, lastError: 'imap:connection lost', notBeforeMs: later }]) });
    await waitFor(() => expect(entry(page!)!.textContent).toContain('The connection to the mail server was lost.'));
    expect(entry(page)!.textContent).toContain('Waiting to move "(no subject)"');
    expect(entry(page)!.textContent).toContain('Next try at');

    page.core.emit({ kind: 'counts', counts: counts(0, []) });
    await waitFor(() => expect(entry(page!)).toBeNull());
    expect(footer(page).textContent).not.toContain('Syncing');
  });

  it.each([
    ['imap:io: timed out', "The mail server didn't answer in time."],
    ['imap:io: Connection reset by peer', "Couldn't reach the mail server."],
    ['imap:connection lost', 'The connection to the mail server was lost.'],
    ['imap:parse: unexpected token', "The mail server's answer couldn't be read."],
    ['waiting for the server copy in Archive/2024', 'Waiting for the message to show up in Archive/2024 on the server.'],
    ["the folder can't be opened now: SELECT refused: [UNAVAILABLE] Work is locked", "Its folder can't be opened on the server right now."],
    ['imap:no response: [UNAVAILABLE] Work is locked', "Its folder can't be opened on the server right now."],
    ['uidvalidity_changed', 'Its folder changed on the server and is being read again.'],
    ['the server drops the connection when asked for it (imap:io: timed out)',
      'The mail server drops the connection when asked for this change; Tevra tries again, less often.'],
    ['something the page never heard of', "The server couldn't take it yet."],
  ])('%s reads as the user\'s words', (raw, words) => {
    expect(waitReason(raw)).toBe(words);
  });
});
