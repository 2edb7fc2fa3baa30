// Server copies the server refused, as the page shows them: a delivered message kept in the outbox
// until its Sent copy is saved, and a draft whose copy isn't in Drafts yet, in the Drafts list and
// in its composer.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { addComposeCommands, type ComposeTables } from '../test/composeFake';
import { navigate } from '../stores/router';
import { openDraft, resetComposeForTest } from '../stores/compose';
import { flushEventsForTest } from '../stores/mailEvents';
import type { DraftRecord, OutboxItem } from '../ipc/types';

let page: Page | null = null;
beforeEach(() => resetComposeForTest());
afterEach(() => {
  page?.stop();
  page = null;
});

const SUBJECT = 'Numbers for Grace';

function held(over: Partial<OutboxItem> = {}): OutboxItem {
  return {
    id: 'out-1', accountId: 'acc-work', draftId: null, subject: SUBJECT, to: ['grace@navy.example'], state: 'sent',
    attempts: 0, lastError: null, notBeforeMs: Date.now() - 60_000, sentText: 'Up 4 per cent.\nMore on Monday.',
    copyAttempts: 1, copyError: "imap:[TRYCREATE] Mailbox doesn't exist: Sent", copyRetryAtMs: Date.now() + 60_000, ...over,
  };
}

function draft(over: Partial<DraftRecord> = {}): DraftRecord {
  return {
    id: 'draft-1', accountId: 'acc-work', threadId: null, updatedAtMs: Date.now() - 5_000, serverUid: null, queued: false,
    doc: { messageId: '<d1@x>', fromName: '', fromAddr: 'ada@work.example', to: ['grace@navy.example'], cc: [], bcc: [],
      subject: 'Plans for May', text: 'The 4th?', html: null, inReplyTo: null, references: [], attachments: [],
      calendarReply: null, lastError: null },
    ...over,
  };
}

async function open(): Promise<ComposeTables> {
  page = await openPage();
  return addComposeCommands(page.core);
}

describe('a delivered message whose Sent copy is refused', () => {
  it.each([
    ['no such folder', "imap:[TRYCREATE] Mailbox doesn't exist: Sent", 'the server has no such folder'],
    ['over quota', 'imap:[OVERQUOTA] Quota exceeded (mailbox for user is full)', 'the mailbox on the server is full'],
    ['some other refusal', 'imap:[SERVERBUG] Internal error', 'the server said "Internal error"'],
    ['no answer', 'network error: connection reset', "the server couldn't be reached"],
    ['a Sent folder that could not be searched', 'sent_copy_unchecked', "Tevra couldn't check whether the server has it"],
  ])('stays in the outbox as sent, with its words and why its copy waits (%s)', async (_name, raw, reason) => {
    const tables = await open();
    tables.outbox.set('out-1', held({ copyError: raw }));
    navigate('/mail/outbox');
    const entry = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('[data-outbox-id="out-1"]');
      expect(el).toBeTruthy();
      return el!;
    });
    expect(entry.dataset.state).toBe('sent');
    expect(entry.querySelector('.outbox-state')?.textContent).toBe("Sent · its copy isn't saved in your Sent folder on the server yet");
    expect(entry.querySelector('.outbox-cause span')?.textContent).toMatch(
      new RegExp(`^It was delivered, but the server didn't save its copy in Sent: ${reason.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\. Tevra keeps it here and tries again at `),
    );
    // Nothing offers to send a delivered message again.
    expect([...entry.querySelectorAll('.row-actions button')]).toEqual([]);
    fireEvent.click([...entry.querySelectorAll('button')].find((b) => b.textContent === 'Details')!);
    await waitFor(() => expect(entry.querySelector('code.detail')?.textContent).toBe(raw));
    fireEvent.click([...entry.querySelectorAll('button')].find((b) => b.textContent === 'Show message')!);
    await waitFor(() => expect(entry.querySelector('.outbox-sent-text')?.textContent).toBe('Up 4 per cent.\nMore on Monday.'));
  });

  it('leaves the outbox once its copy is saved', async () => {
    const tables = await open();
    tables.outbox.set('out-1', held());
    navigate('/mail/outbox');
    await waitFor(() => expect(document.querySelector('[data-outbox-id="out-1"]')).toBeTruthy());
    tables.outbox.clear();
    await waitFor(() => expect(document.querySelector('[data-outbox-id="out-1"]')).toBeNull());
  });
});

describe('a draft whose server copy is refused', () => {
  const refused = { refusals: 2, error: 'imap:[OVERQUOTA] Quota exceeded', retryAtMs: Date.now() + 30_000 };
  const words = /^Saved on this computer\. The server didn't keep a copy in Drafts: the mailbox on the server is full\. Trying again at /;

  it('says so in the Drafts list', async () => {
    const tables = await open();
    tables.drafts.set('draft-1', draft({ copyRefused: refused }));
    tables.drafts.set('draft-2', draft({ id: 'draft-2', doc: { ...draft().doc, subject: 'Kept fine' } }));
    navigate('/mail/drafts');
    const row = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('[data-draft-id="draft-1"]');
      expect(el).toBeTruthy();
      return el!;
    });
    expect(row.querySelector('.state-chip')?.textContent).toBe('Not on the server yet');
    expect(row.querySelector('.copy-refused')?.textContent).toMatch(words);
    const fine = document.querySelector<HTMLElement>('[data-draft-id="draft-2"]')!;
    expect(fine.querySelector('.copy-refused')).toBeNull();
  });

  it('says so in its composer, also when the refusal comes while it is open', async () => {
    const tables = await open();
    tables.drafts.set('draft-1', draft());
    await openDraft('draft-1');
    const composer = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('[data-composer]');
      expect(el).toBeTruthy();
      return el!;
    });
    expect(composer.querySelector('.copy-refused')).toBeNull();
    // The core's pass was refused: the draft says so and the page hears draft_changed.
    tables.drafts.set('draft-1', draft({ copyRefused: refused }));
    page!.core.emit({ kind: 'draft_changed', draftId: 'draft-1', serverUid: null });
    flushEventsForTest();
    await waitFor(() => expect(composer.querySelector('.copy-refused')?.textContent).toMatch(words));
    // Saved at last: the words go.
    tables.drafts.set('draft-1', draft({ serverUid: 7 }));
    page!.core.emit({ kind: 'draft_changed', draftId: 'draft-1', serverUid: 7 });
    flushEventsForTest();
    await waitFor(() => expect(composer.querySelector('.copy-refused')).toBeNull());
  });
});
