import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../../test/harness';
import { addComposeCommands } from '../../test/composeFake';
import { makeRows } from '../../test/fixtures';
import { composers, resetComposeForTest } from '../../stores/compose';
import { setQuery } from '../../stores/router';

let page: Page | null = null;
beforeEach(() => resetComposeForTest());
afterEach(() => {
  page?.stop();
  page = null;
});

function rows() {
  return makeRows(4).map((r) => ({ ...r, pinned: false, tab: 'personal' as const, messageCount: 2 }));
}

async function openConversation(id: string): Promise<HTMLElement> {
  setQuery({ t: id }, false);
  await waitFor(() => expect(document.querySelector('#reader .message.expanded [data-reply="reply"]')).not.toBeNull());
  return document.getElementById('reader')!;
}

function reply(reader: HTMLElement, kind = 'reply'): void {
  fireEvent.click(reader.querySelector(`.reader-actions [data-action="${kind}"]`)!);
}

describe('where a reply is written', () => {
  it('below the conversation it answers, in the reader, not in the dock over it', async () => {
    page = await openPage({ rows: rows() });
    addComposeCommands(page.core);
    const reader = await openConversation('t2');
    reply(reader);
    await waitFor(() => expect(reader.querySelector('[data-composer]')).not.toBeNull());
    expect(document.querySelector('.compose-dock [data-composer]')).toBeNull();
    const messages = reader.querySelector('.messages')!;
    const composer = reader.querySelector('[data-composer]')!;
    expect(messages.compareDocumentPosition(composer) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(messages.contains(composer)).toBe(false);
  });

  it('goes to the dock when another conversation is opened, and comes back with its own', async () => {
    page = await openPage({ rows: rows() });
    addComposeCommands(page.core);
    reply(await openConversation('t2'));
    await waitFor(() => expect(document.querySelector('#reader [data-composer]')).not.toBeNull());
    await openConversation('t3');
    await waitFor(() => expect(document.querySelector('.compose-dock [data-composer]')).not.toBeNull());
    expect(document.querySelector('#reader [data-composer]')).toBeNull();
    await openConversation('t2');
    await waitFor(() => expect(document.querySelector('#reader [data-composer]')).not.toBeNull());
    expect(document.querySelector('.compose-dock')).toBeNull();
  });

  it('a forward, which starts a conversation of its own, stays in the dock', async () => {
    page = await openPage({ rows: rows() });
    addComposeCommands(page.core);
    reply(await openConversation('t2'), 'forward');
    await waitFor(() => expect(document.querySelector('.compose-dock [data-composer]')).not.toBeNull());
  });
});

describe('the caret in a reply', () => {
  it('starts above the quoted original, wherever the first click lands', async () => {
    page = await openPage({ rows: rows() });
    addComposeCommands(page.core);
    reply(await openConversation('t2'));
    await waitFor(() => expect(composers.value).toHaveLength(1));
    const body = await waitFor(() => {
      const el = document.querySelector<HTMLTextAreaElement>('#reader [data-composer] textarea');
      expect(el?.value).toContain('> ');
      return el!;
    });
    // Opened with the recipient known, the body has the focus and the caret is on the empty first line.
    await waitFor(() => expect(document.activeElement).toBe(body));
    await waitFor(() => expect(body.selectionStart).toBe(0));
    expect(body.value.slice(0, 2)).toBe('\n\n');
    // A first click inside the quote: the caret lands there, and goes up above it.
    const inQuote = body.value.indexOf('> ') + 3;
    body.setSelectionRange(inQuote, inQuote);
    fireEvent.click(body);
    expect(body.selectionStart).toBe(0);
    expect(body.selectionEnd).toBe(0);
    // Later clicks go where they land.
    body.setSelectionRange(inQuote, inQuote);
    fireEvent.click(body);
    expect(body.selectionStart).toBe(inQuote);
  });

  it('stays where the user put it once the text is edited', async () => {
    page = await openPage({ rows: rows() });
    addComposeCommands(page.core);
    reply(await openConversation('t2'));
    const body = await waitFor(() => {
      const el = document.querySelector<HTMLTextAreaElement>('#reader [data-composer] textarea');
      expect(el).not.toBeNull();
      return el!;
    });
    fireEvent.input(body, { target: { value: 'Yes.' + body.value } });
    body.setSelectionRange(2, 2);
    fireEvent.click(body);
    expect(body.selectionStart).toBe(2);
  });
});
