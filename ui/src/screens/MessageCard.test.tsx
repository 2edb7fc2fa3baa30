import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { makeRows, mailboxesFor } from '../test/fixtures';
import { openThread } from '../stores/thread';
import { flushEventsForTest } from '../stores/mailEvents';
import { BODY_WAIT_MS } from './MessageCard';
import type { BodyMissing, SyncState } from '../ipc/types';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

describe('attachment chips', () => {
  // [case, size the core gives, whether it is the held file's own, what the chip says]
  const cases: [string, number, boolean, string][] = [
    ['a fetched file shows its own size', 4608, true, 'pdf · 4.5 KB'],
    ['a file not fetched yet shows the estimate as one', 4608, false, 'pdf · about 4.5 KB'],
    ['small files in bytes', 812, true, 'pdf · 812 B'],
  ];
  it.each(cases)('%s', async (_name, size, sizeExact, text) => {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], hasAttachments: true, messageCount: 1 };
    page = await openPage({ rows });
    const { core } = page;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0].attachments = [{ id: '3', filename: 'q3.pdf', mime: 'application/pdf', size, isInline: false, contentId: null, sizeExact }];
      return d;
    });
    await openThread('t2');
    const chip = await waitFor(() => {
      const c = document.querySelector<HTMLElement>('#reader .attachment-chip .muted');
      expect(c).not.toBeNull();
      return c!;
    });
    expect(chip.textContent).toBe(text);
    expect(chip.querySelector('.size-estimate')?.getAttribute('title') ?? null).toBe(sizeExact ? null : 'Estimated until the file is downloaded');
  });
});

describe('a body too large to fetch', () => {
  it('says so with the message size, shows the preview, and offers no retry', async () => {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], messageCount: 1 };
    page = await openPage({ rows });
    const { core } = page;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0] = { ...d.messages[0], bodyState: 'too_large', html: null, text: null, snippet: 'The quarterly figures', size: 75_497_472 };
      return d;
    });
    await openThread('t2');
    const note = await waitFor(() => {
      const n = document.querySelector<HTMLElement>('#reader .body-too-large');
      expect(n).not.toBeNull();
      return n!;
    });
    expect(note.textContent).toContain('This message is too large to download (72 MB).');
    expect(note.textContent).toContain('The quarterly figures');
    expect(document.querySelector('#reader .message-body .error-bar')).toBeNull();
    expect(document.querySelector('#reader .shimmer')).toBeNull();
  });
});

describe('a body the core says is missing', () => {
  // [case, why it is missing, what the reader says, whether it offers a retry, the core's words]
  const cases: [string, 'not_sent' | 'gone' | 'offline' | 'failed', string, boolean, string?][] = [
    ['the server answered without it', 'not_sent', "The server hasn't sent this message yet.", true],
    ['deleted on the server', 'gone', 'This message is no longer on the server.', false],
    ["the server couldn't be reached", 'offline', "Couldn't load this message: the account can't reach its server.", true],
    ['another failure', 'failed', "Couldn't load this message.", true, 'fetch failed: imap:parse: UID is not a 32-bit number'],
    ['its folder held back by a fault of its own', 'failed',
      "This message's folder can't be opened now. The server closed the connection when Tevra asked for it.", true,
      "fetch failed: the folder can't be opened now: SELECT broke the connection: connection lost"],
  ];
  it.each(cases)('%s: says why at once, with the preview', async (_name, missing, text, retry, words = 'not sent by the server: uid 1010 not on server') => {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], messageCount: 1 };
    page = await openPage({ rows });
    const { core } = page;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0] = { ...d.messages[0], bodyState: 'none', html: null, text: null, snippet: 'The quarterly figures',
        bodyMissing: missing, bodyMissingWords: words };
      return d;
    });
    await openThread('t2');
    const note = await waitFor(() => {
      const n = document.querySelector<HTMLElement>('#reader .body-missing');
      expect(n).not.toBeNull();
      return n!;
    });
    expect(note.textContent).toContain(text);
    expect(note.textContent).toContain('The quarterly figures');
    expect(note.textContent).not.toContain('offline');
    expect(note.querySelector('button') !== null).toBe(retry);
    expect(document.querySelector('#reader .shimmer')).toBeNull();
  });

  it('waits without a reason, and a long wait does not call the account offline', async () => {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], messageCount: 1 };
    page = await openPage({ rows });
    const { core } = page;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0] = { ...d.messages[0], bodyState: 'none', html: null, text: null, bodyMissing: null };
      return d;
    });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await openThread('t2');
      await waitFor(() => expect(document.querySelector('#reader .shimmer')).not.toBeNull());
      vi.advanceTimersByTime(BODY_WAIT_MS + 1);
      const bar = await waitFor(() => {
        const b = document.querySelector<HTMLElement>('#reader .message-body .error-bar');
        expect(b).not.toBeNull();
        return b!;
      });
      expect(bar.textContent).toContain("This message hasn't arrived yet.");
      expect(bar.textContent).not.toContain('offline');
    } finally {
      vi.useRealTimers();
    }
  });

  // t2 is of acc-work. Its body was missing (for being offline while the account was, unless said
  // otherwise); the account comes back, or something else happens. A body the core answers
  // (answer.text) ends the missing.
  async function offlineBody(missing: BodyMissing = 'offline', from: SyncState = 'offline') {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], messageCount: 1 };
    page = await openPage({ rows });
    const { core } = page;
    const answer: { missing: BodyMissing; text: string | null } = { missing, text: null };
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0] = { ...d.messages[0], bodyState: answer.text === null ? 'none' : 'full', html: null, text: answer.text,
        snippet: 'The quarterly figures', bodyMissing: answer.text === null ? answer.missing : null, bodyMissingWords: null };
      return d;
    });
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: from, progress: null });
    await openThread('t2');
    const note = '#reader .body-missing, #reader .body-too-large';
    await waitFor(() => expect(document.querySelector(note)).not.toBeNull());
    const reads = () => core.callsOf('mail_get_thread').filter((a) => (a as { threadId: string }).threadId === 't2').length;
    return { core, answer, reads, said: () => document.querySelector(note)?.textContent ?? '' };
  }

  it('missing for being offline, is asked for again as the account comes back, and the words follow', async () => {
    const { core, answer, reads, said } = await offlineBody();
    expect(said()).toContain("the account can't reach its server");
    const before = reads();
    // Back, the core's fetch finds the server keeps the body back.
    answer.missing = 'not_sent';
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'syncing', progress: null });
    await waitFor(() => expect(said()).toContain("The server hasn't sent this message yet."));
    expect(reads()).toBe(before + 1);
    // Said as it is now, the body is not asked for again with every later state of the account.
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'syncing', progress: null });
    await new Promise((r) => setTimeout(r, 50));
    expect(reads()).toBe(before + 1);
  });

  it('is asked for once as the account comes back, however many states its first pass goes through before the core answers', async () => {
    const { core, reads, said } = await offlineBody();
    const before = reads();
    // The core's fetch runs on: each re-read still finds the body missing for being offline.
    for (const state of ['syncing', 'backfilling', 'idle', 'syncing', 'idle'] as const) {
      core.emit({ kind: 'sync_status', accountId: 'acc-work', state, progress: null });
      await waitFor(() => expect(reads()).toBe(before + 1));
    }
    await new Promise((r) => setTimeout(r, 50));
    expect(reads()).toBe(before + 1);
    expect(said()).toContain("the account can't reach its server");
    // Away and back again: asked once more.
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'offline', progress: null });
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'syncing', progress: null });
    await waitFor(() => expect(reads()).toBe(before + 2));
  });

  it('held back by its folder, is asked for again once the folder works again, and shows', async () => {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], messageCount: 1 };
    let archiveFault: string | null = 'SELECT broke the connection: connection lost';
    let text: string | null = null;
    page = await openPage({
      rows,
      setup: (core) => core.handle('mail_list_mailboxes', ({ accountId }) =>
        mailboxesFor(accountId).map((b) => (b.id === 'acc-work|Archive' ? { ...b, lastError: archiveFault } : b))),
    });
    const { core } = page;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0] = { ...d.messages[0], bodyState: text === null ? 'none' : 'full', html: null, text,
        snippet: 'The quarterly figures', bodyMissing: text === null ? 'failed' : null,
        bodyMissingWords: text === null ? `fetch failed: the folder can't be opened now: ${archiveFault}` : null };
      return d;
    });
    const reads = () => core.callsOf('mail_get_thread').filter((a) => (a as { threadId: string }).threadId === 't2').length;
    const idle = () => {
      core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'syncing', progress: null });
      core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    };
    await openThread('t2');
    await waitFor(() => expect(document.querySelector('#reader .body-missing')?.textContent).toContain("This message's folder can't be opened now."));
    // A pass ends with the folder still held: nothing is asked again.
    const before = reads();
    const lists = core.callsOf('mail_list_mailboxes').length;
    idle();
    await waitFor(() => expect(core.callsOf('mail_list_mailboxes').length).toBeGreaterThan(lists));
    await new Promise((r) => setTimeout(r, 50));
    expect(reads()).toBe(before);
    // The folder works again and its message comes: the reader shows it with no one asking.
    archiveFault = null;
    text = 'Revenue is up four percent.';
    idle();
    await waitFor(() => expect(document.querySelector('#reader .message-body')?.textContent).toContain('Revenue is up four percent.'));
    expect(reads()).toBe(before + 1);
  });

  // [case, why the body is missing, the account's state before]
  const mended: [string, BodyMissing, SyncState][] = [
    ['kept back by the server, the account offline', 'not_sent', 'offline'],
    ['kept back by the server, the account stopped on a full disk', 'not_sent', 'error'],
    ['whose fetch failed, the account offline', 'failed', 'offline'],
  ];
  it.each(mended)('a body %s is asked for again as the account comes back, and shows', async (_name, missing, from) => {
    const { core, answer, reads } = await offlineBody(missing, from);
    const before = reads();
    // The server sends it now.
    answer.text = 'Revenue is up four percent.';
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'syncing', progress: null });
    await waitFor(() => expect(document.querySelector('#reader .message-body')?.textContent).toContain('Revenue is up four percent.'));
    expect(document.querySelector('#reader .body-missing')).toBeNull();
    expect(reads()).toBe(before + 1);
  });

  // [case, whose sync_status, its state, why the body is missing, the account's state before]
  const untouched: [string, string, SyncState, BodyMissing, SyncState][] = [
    ['another account comes back', 'acc-home', 'syncing', 'offline', 'offline'],
    ['the account is still offline', 'acc-work', 'offline', 'offline', 'offline'],
    ['the account must be signed in to again', 'acc-work', 'reconnect', 'offline', 'offline'],
    ['the server kept it back and a pass of the connected account ends', 'acc-work', 'idle', 'not_sent', 'syncing'],
    ['its fetch failed and a pass of the connected account begins', 'acc-work', 'syncing', 'failed', 'idle'],
    ['it is gone from the server, the account back', 'acc-work', 'idle', 'gone', 'offline'],
    ['it is too large, the account back', 'acc-work', 'syncing', 'too_large', 'offline'],
  ];
  it.each(untouched)('is not asked for again when %s', async (_name, accountId, state, missing, from) => {
    const { core, reads, said } = await offlineBody(missing, from);
    const before = reads();
    const words = said();
    core.emit({ kind: 'sync_status', accountId, state, progress: null });
    await new Promise((r) => setTimeout(r, 50));
    expect(reads()).toBe(before);
    expect(said()).toBe(words);
  });

  // The core stores a body the reader said was missing (its prefetch, a retry) and names the thread:
  // the open reader shows it with no one asking, and the body of the message before it, shown,
  // stays even when the answer no longer carries it.
  it('stored later, shows in the open reader beside the bodies already shown', async () => {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], messageCount: 2 };
    page = await openPage({ rows });
    const { core } = page;
    let stored = false;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (!d) return d;
      d.messages = [
        { ...d.messages[0], html: null, text: stored ? null : 'Survey first, then the bearings.', bodyState: stored ? 'evicted' : 'full' },
        { ...d.messages[1], html: null, bodyState: stored ? 'full' : 'none', text: stored ? 'The east pier needs new bearings.' : null,
          bodyMissing: stored ? null : 'not_sent', bodyMissingWords: stored ? null : 'not sent by the server: INBOX broke the connection' },
      ];
      return d;
    });
    await openThread('t2');
    const reader = () => document.querySelector<HTMLElement>('#reader')?.textContent ?? '';
    await waitFor(() => expect(reader()).toContain("The server hasn't sent this message yet."));
    fireEvent.click(document.querySelector('#reader .message .message-head')!);
    await waitFor(() => expect(reader()).toContain('Survey first, then the bearings.'));
    stored = true;
    core.emit({ kind: 'threads_changed', viewKeys: [], threadIds: ['t2'] });
    flushEventsForTest();
    await waitFor(() => expect(reader()).toContain('The east pier needs new bearings.'));
    expect(reader()).not.toContain("The server hasn't sent this message yet.");
    expect(reader()).toContain('Survey first, then the bearings.');
  });
});
