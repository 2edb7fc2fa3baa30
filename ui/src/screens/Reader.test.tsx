import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { addComposeCommands } from '../test/composeFake';
import { makeRows } from '../test/fixtures';
import { openThread } from '../stores/thread';
import { composers, resetComposeForTest } from '../stores/compose';

let page: Page | null = null;
beforeEach(() => resetComposeForTest());
afterEach(() => {
  page?.stop();
  page = null;
});

// t1 carries an invitation, t2 is a newsletter with List-Unsubscribe, t3 a plain three-message thread.
function rows() {
  const r = makeRows(4);
  r[0] = { ...r[0], hasInvite: true, messageCount: 1 };
  r[1] = { ...r[1], tab: 'newsletters', hasInvite: false, messageCount: 1 };
  r[2] = { ...r[2], hasInvite: false, messageCount: 3 };
  return r;
}

function reader(): HTMLElement {
  return document.getElementById('reader')!;
}

function button(root: Element, text: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text);
}

describe('reader commands name the message by its own id', () => {
  it('shows the invitation and answers it, and the rsvp names the message id, not its Message-ID', async () => {
    page = await openPage({ rows: rows() });
    const { core } = page;
    await openThread('t1');
    await waitFor(() => expect(reader().querySelector('.invite')?.textContent).toContain('Design review'));
    expect(core.callsOf('mail_get_invite')).toEqual([{ threadId: 't1', messageId: 'm1-0' }]);
    fireEvent.click(button(reader(), 'Accept')!);
    await waitFor(() => expect(core.callsOf('mail_rsvp')).toEqual([{ threadId: 't1', messageId: 'm1-0', answer: 'accept' }]));
  });

  it('shows Unsubscribe for a newsletter and runs the mailto route for that message', async () => {
    page = await openPage({ rows: rows() });
    const { core } = page;
    await openThread('t2');
    await waitFor(() => expect(button(reader(), 'Unsubscribe')).toBeDefined());
    expect(core.callsOf('mail_unsubscribe_plan')).toEqual([{ threadId: 't2', messageId: 'm2-0' }]);
    fireEvent.click(button(reader(), 'Unsubscribe')!);
    const dialog = document.querySelector('[role="dialog"]')!;
    fireEvent.click(button(dialog, 'Unsubscribe')!);
    await waitFor(() => expect(core.callsOf('mail_unsubscribe')).toEqual([{ threadId: 't2', messageId: 'm2-0', allowMailto: true }]));
  });

  it('asks for the source of the newest message by its id', async () => {
    page = await openPage({ rows: rows() });
    await openThread('t3');
    await waitFor(() => expect(reader().querySelector('.message')).not.toBeNull());
    fireEvent.click(document.getElementById('reader-more')!);
    await waitFor(() => expect(reader().querySelector('[data-action="source"]')).not.toBeNull());
    fireEvent.click(reader().querySelector('[data-action="source"]')!);
    await waitFor(() => expect(page!.core.callsOf('mail_get_raw_message')).toEqual([{ threadId: 't3', messageId: 'm3-2' }]));
    await waitFor(() => expect(document.querySelector('[role="dialog"]')?.textContent).toContain('Message-ID: <t3.2@example>'));
  });
});

describe('reply buttons', () => {
  // [where, button, expected subject]
  const cases: [string, string, RegExp][] = [
    ['toolbar', 'reply', /^Re: /],
    ['toolbar', 'replyAll', /^Re: /],
    ['toolbar', 'forward', /^Fwd: /],
    ['card', 'reply', /^Re: /],
    ['card', 'forward', /^Fwd: /],
  ];
  it.each(cases)('the %s %s button opens a composer for the open conversation', async (where, kind, subject) => {
    page = await openPage({ rows: rows() });
    addComposeCommands(page.core);
    await openThread('t3');
    await waitFor(() => expect(reader().querySelector('.message.expanded')).not.toBeNull());
    const target = where === 'toolbar'
      ? reader().querySelector<HTMLElement>(`.reader-actions [data-action="${kind}"]`)
      : reader().querySelector<HTMLElement>(`.message.expanded [data-reply="${kind}"]`);
    expect(target).not.toBeNull();
    fireEvent.click(target!);
    await waitFor(() => expect(composers.value).toHaveLength(1));
    const c = composers.value[0];
    expect(c.doc.subject).toMatch(subject);
    if (kind !== 'forward') {
      expect(c.threadId).toBe('t3');
      expect(c.doc.inReplyTo).toBe('t3.2@example');
    }
  });
});

describe('attachments', () => {
  // t4 carries one attachment; the case decides its type and whether the core gives its bytes inline.
  const cases: [string, string, string | null, boolean][] = [
    ['a picture opens in place', 'image/png', 'data:image/png;base64,iVBORw0KGgo=', true],
    ['a PDF goes to the save dialog', 'application/pdf', 'data:application/pdf;base64,JVBERi0=', false],
    ['a spreadsheet goes to the save dialog', 'application/vnd.ms-excel', null, false],
  ];
  it.each(cases)('%s', async (_name, mime, dataUrl, inPlace) => {
    const r = rows();
    r[3] = { ...r[3], hasAttachments: true, messageCount: 1 };
    page = await openPage({ rows: r });
    const { core } = page;
    const saved: Record<string, unknown>[] = [];
    core.plugins.set('dialog|save', (args) => {
      saved.push(args);
      return '/home/ada/Downloads/chosen.bin';
    });
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0].attachments = [{ id: '7', filename: 'q3-report', mime, size: 1200, isInline: false, contentId: null, sizeExact: true }];
      return d;
    });
    core.handle('mail_attachment_file', () => ({ path: '/data/acc/files/abc', fileUrl: 'file:///data/acc/files/abc', dataUrl }));
    await openThread('t4');
    await waitFor(() => expect(reader().querySelector('.attachment-chip')).not.toBeNull());
    fireEvent.click(reader().querySelector('.attachment-chip')!);
    if (inPlace) {
      await waitFor(() => expect(document.querySelector<HTMLImageElement>('[role="dialog"] img.viewer-image')?.src).toBe(dataUrl));
      expect(saved).toEqual([]);
      fireEvent.click(button(document.querySelector('[role="dialog"]')!, 'Save…')!);
    }
    await waitFor(() => expect(saved).toEqual([{ options: { defaultPath: 'q3-report' }, copyFrom: '/data/acc/files/abc' }]));
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toContain('Saved to /home/ada/Downloads/chosen.bin'));
    // The chip's own save button goes straight to the dialog, whatever the type.
    fireEvent.click(reader().querySelector('.attachment-save')!);
    await waitFor(() => expect(saved).toHaveLength(2));
  });

  // [case, the core's refusal of the download, what the toast says]
  const refusals: [string, string, string][] = [
    ['in a folder held back by a fault of its own', "fetch failed: the folder can't be opened now: SELECT broke the connection: connection lost",
      "This message's folder can't be opened now. The server closed the connection when Tevra asked for it."],
    ['whose fetch failed on the server', 'fetch failed: imap:parse: UID is not a 32-bit number', "Couldn't download this message from the server."],
  ];
  it.each(refusals)('an attachment %s says so, the core\'s text under Details', async (_name, raw, said) => {
    const r = rows();
    r[3] = { ...r[3], hasAttachments: true, messageCount: 1 };
    page = await openPage({ rows: r });
    const { core } = page;
    core.handle('mail_get_thread', (args) => {
      const d = core.defaultAnswer('mail_get_thread', args) as Awaited<ReturnType<typeof core.defaultAnswer<'mail_get_thread'>>>;
      if (d) d.messages[0].attachments = [{ id: '7', filename: 'q3.pdf', mime: 'application/pdf', size: 1200, isInline: false, contentId: null, sizeExact: true }];
      return d;
    });
    core.handle('mail_attachment_file', () => {
      throw raw;
    });
    await openThread('t4');
    await waitFor(() => expect(reader().querySelector('.attachment-chip')).not.toBeNull());
    fireEvent.click(reader().querySelector('.attachment-chip')!);
    const toast = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('.toast');
      expect(el?.textContent).toContain(said);
      return el!;
    });
    expect(toast.textContent).not.toContain(raw);
    fireEvent.click(button(toast, 'Details')!);
    await waitFor(() => expect(toast.querySelector('.detail')?.textContent).toBe(raw));
  });

  it('a cancelled save dialog leaves no message behind', async () => {
    const r = rows();
    r[3] = { ...r[3], hasAttachments: true, messageCount: 1 };
    page = await openPage({ rows: r });
    const { core } = page;
    let asked = 0;
    core.plugins.set('dialog|save', () => {
      asked++;
      return null;
    });
    await openThread('t4');
    await waitFor(() => expect(reader().querySelector('.attachment-save')).not.toBeNull());
    fireEvent.click(reader().querySelector('.attachment-save')!);
    await waitFor(() => expect(asked).toBe(1));
    await new Promise((res) => setTimeout(res, 20));
    expect(document.querySelector('.toast')).toBeNull();
  });
});
