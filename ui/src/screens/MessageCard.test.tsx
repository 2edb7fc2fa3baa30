import { afterEach, describe, expect, it, vi } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { makeRows } from '../test/fixtures';
import { openThread } from '../stores/thread';
import { BODY_WAIT_MS } from './MessageCard';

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
  // [case, why it is missing, what the reader says, whether it offers a retry]
  const cases: [string, 'not_sent' | 'gone' | 'offline' | 'failed', string, boolean][] = [
    ['the server answered without it', 'not_sent', "The server hasn't sent this message yet.", true],
    ['deleted on the server', 'gone', 'This message is no longer on the server.', false],
    ["the server couldn't be reached", 'offline', "Couldn't load this message: the account can't reach its server.", true],
    ['another failure', 'failed', "Couldn't load this message.", true],
  ];
  it.each(cases)('%s: says why at once, with the preview', async (_name, missing, text, retry) => {
    const rows = makeRows(2);
    rows[1] = { ...rows[1], messageCount: 1 };
    page = await openPage({ rows });
    const { core } = page;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0] = { ...d.messages[0], bodyState: 'none', html: null, text: null, snippet: 'The quarterly figures',
        bodyMissing: missing, bodyMissingWords: 'not sent by the server: uid 1010 not on server' };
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
});
