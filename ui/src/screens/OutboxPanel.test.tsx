import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, rowIds, type Page } from '../test/harness';
import { addComposeCommands, type ComposeTables } from '../test/composeFake';
import { makeRows } from '../test/fixtures';
import { navigate } from '../stores/router';
import { resetComposeForTest } from '../stores/compose';
import type { OutboxItem } from '../ipc/types';

let page: Page | null = null;
beforeEach(() => resetComposeForTest());
afterEach(() => page?.stop());

const SUBJECT = 'Numbers for Grace';
const REFUSED = 'Connection error: Connection refused';
const LOST = 'The whole message reached the server but its answer was lost (network error: reset): it may or may not have been delivered.';

function item(over: Partial<OutboxItem> = {}): OutboxItem {
  return {
    id: 'out-1', accountId: 'acc-work', draftId: 'draft-1', subject: SUBJECT, to: ['grace@navy.example'], state: 'pending',
    attempts: 0, lastError: null, notBeforeMs: Date.now() + 60_000, ...over,
  };
}

function entries(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>('[data-outbox-id]')];
}

// The outbox view over a core whose outbox view also names the message's conversation, as the
// real core's does.
async function openOutbox(items: OutboxItem[]): Promise<ComposeTables> {
  const rows = makeRows();
  rows[0] = { ...rows[0], subject: SUBJECT, outboxState: 'pending' };
  page = await openPage({ rows });
  const tables = addComposeCommands(page.core);
  for (const o of items) tables.outbox.set(o.id, o);
  navigate('/mail/outbox');
  await waitFor(() => expect(entries()).toHaveLength(items.length));
  return tables;
}

describe('the outbox view', () => {
  it('lists each queued message once, with no conversation row for the keys to act on', async () => {
    await openOutbox([item()]);
    const text = page!.container.textContent ?? '';
    expect(text.split(SUBJECT).length - 1).toBe(1);
    expect(rowIds(page!.container)).toEqual([]);
    key('j');
    key('e');
    await new Promise((r) => setTimeout(r, 50));
    expect(page!.core.callsOf('mail_apply_op')).toEqual([]);
  });

  it.each([
    ['waiting for its send time', item(), /^Sends at /, null, ['Undo']],
    ['refused by a server that is down', item({ attempts: 3, lastError: REFUSED }), /^Not sent yet · 3 attempts · next try at /,
      "Couldn't reach the mail server; Tevra will retry.", ['Stop and edit']],
    // A server that took the connection and said nothing in time (its greeting, or the handshake on
    // an implicit-TLS port) was reached: it is said not to have answered.
    ['met by a server that never greets', item({ attempts: 1, lastError: 'network error: timed out' }),
      /^Not sent yet · 1 attempt · next try at /, "The mail server didn't answer in time; Tevra will retry.", ['Stop and edit']],
    ['met by a server that never finishes the handshake', item({ attempts: 1, lastError: 'tls error: handshake timed out' }),
      /^Not sent yet · 1 attempt · next try at /, "The mail server didn't answer in time; Tevra will retry.", ['Stop and edit']],
    ['cut off by the server', item({ attempts: 1, lastError: 'network error: connection closed by the server' }),
      /^Not sent yet · 1 attempt · next try at /, 'The mail server closed the connection; Tevra will retry.', ['Stop and edit']],
    ['put off by the server', item({ attempts: 1, lastError: 'transient error (421): 4.7.0 Try again later.' }),
      /^Not sent yet · 1 attempt · next try at /, 'The mail server turned it away for now, saying “4.7.0 Try again later”; Tevra will retry.',
      ['Stop and edit']],
    ['failing for a reason the page has no words for', item({ attempts: 1, lastError: 'tls error: handshake failed' }),
      /^Not sent yet · 1 attempt · next try at /, "Couldn't send it yet; Tevra will retry.", ['Stop and edit']],
    ['due again now', item({ attempts: 2, lastError: REFUSED, notBeforeMs: Date.now() - 1 }), /^Not sent yet · 2 attempts · trying again now$/,
      "Couldn't reach the mail server; Tevra will retry.", ['Stop and edit']],
    ['being sent', item({ state: 'in_flight' }), /^Sending…$/, null, []],
    ['sent with its answer lost', item({ state: 'unconfirmed', lastError: LOST }), /^Not sure it was sent$/,
      'The whole message reached the server but its answer was lost; it may or may not have been delivered.', ['Resend', 'Discard']],
  ])('a message %s says so, with its cause in words and the core\'s text under Details', async (_name, o, state, cause, buttons) => {
    await openOutbox([o]);
    const [entry] = entries();
    expect(entry.querySelector('.outbox-state')?.textContent).toMatch(state);
    expect(entry.querySelector('.outbox-cause span')?.textContent ?? null).toBe(cause);
    expect([...entry.querySelectorAll('.row-actions button')].map((b) => b.textContent)).toEqual(buttons);
    if (o.lastError) {
      expect(entry.querySelector('code.detail')).toBeNull();
      fireEvent.click([...entry.querySelectorAll('button')].find((b) => b.textContent === 'Details')!);
      await waitFor(() => expect(entry.querySelector('code.detail')?.textContent).toBe(o.lastError));
    }
  });

  // The account's delivery sends one message at a time: one due meanwhile goes right after the one
  // in flight, however long the server holds that try, and is said so, not to be tried now.
  it('a message due while another of its account is being sent says it goes next', async () => {
    const due = Date.now() - 1;
    await openOutbox([
      item({ id: 'in-flight', state: 'in_flight', attempts: 1, lastError: 'network error: timed out' }),
      item({ id: 'failed-due', attempts: 2, lastError: 'network error: timed out', notBeforeMs: due }),
      item({ id: 'new-due', notBeforeMs: due }),
      item({ id: 'failed-later', attempts: 1, lastError: 'network error: timed out' }),
      item({ id: 'other-account', accountId: 'acc-home', attempts: 1, lastError: REFUSED, notBeforeMs: due }),
    ]);
    const line = (id: string) => document.querySelector(`[data-outbox-id="${id}"] .outbox-state`)?.textContent;
    expect(line('in-flight')).toBe('Sending…');
    expect(line('failed-due')).toBe('Not sent yet · 2 attempts · sends after the message being sent');
    expect(line('new-due')).toBe('Sends after the message being sent');
    expect(line('failed-later')).toMatch(/^Not sent yet · 1 attempt · next try at /);
    expect(line('other-account')).toBe('Not sent yet · 1 attempt · trying again now');
  });

  it('Stop and edit takes a failing message back to its draft', async () => {
    const tables = await openOutbox([item({ attempts: 2, lastError: REFUSED })]);
    tables.drafts.set('draft-1', {
      id: 'draft-1', accountId: 'acc-work', threadId: null, updatedAtMs: 1, serverUid: null, queued: true,
      doc: { messageId: '', fromName: '', fromAddr: 'ada@work.example', to: ['grace@navy.example'], cc: [], bcc: [], subject: SUBJECT,
        text: 'The table.', html: null, inReplyTo: null, references: [], attachments: [], calendarReply: null, lastError: null },
    });
    fireEvent.click([...entries()[0].querySelectorAll('button')].find((b) => b.textContent === 'Stop and edit')!);
    await waitFor(() => expect(page!.core.callsOf('mail_undo_send')).toEqual([{ outboxId: 'out-1' }]));
    await waitFor(() => expect(document.querySelector<HTMLInputElement>('[data-composer] input[id$="-subject"]')?.value).toBe(SUBJECT));
    await waitFor(() => expect(entries()).toHaveLength(0));
  });

  it('follows the core while shown, though a retry or a delivery sends no event', async () => {
    const tables = await openOutbox([item({ attempts: 1, lastError: null, notBeforeMs: Date.now() + 2000 })]);
    // The sender failed again: only the row changed.
    tables.outbox.set('out-1', item({ attempts: 2, lastError: REFUSED, notBeforeMs: Date.now() + 4000 }));
    await waitFor(() => expect(entries()[0]?.textContent).toContain("Couldn't reach the mail server; Tevra will retry."));
    expect(entries()[0].textContent).toContain('2 attempts');
    // Then it went out: row and draft gone.
    tables.outbox.clear();
    await waitFor(() => expect(entries()).toHaveLength(0));
    expect(page!.container.textContent).toContain('Nothing waiting to be sent.');
  });
});
