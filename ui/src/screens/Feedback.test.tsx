import { afterEach, describe, expect, it } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { openPage, key, rowIds, type Page } from '../test/harness';
import { runLocalSearch, runServerSearch } from '../stores/search';
import { showToast, toasts } from '../stores/toasts';
import type { ServerSearchAnswer } from '../ipc/types';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const toastTexts = () => [...document.querySelectorAll('.toast .toast-text')].map((e) => e.textContent);

describe('toasts', () => {
  it('an action undone with z takes its Undo toast away at once', async () => {
    page = await openPage();
    const { core, container } = page;
    const first = rowIds(container)[0];
    key('j');
    key('e');
    await waitFor(() => expect(toastTexts()).toEqual(['Archived']));
    // The core's answer to the undo is held: the toast must not wait for it.
    let release: () => void = () => undefined;
    core.handle('mail_undo_op', (args) => new Promise((res) => (release = () => res(core.defaultAnswer('mail_undo_op', args) as null))));
    key('z');
    await waitFor(() => expect(core.callsOf('mail_undo_op')).toHaveLength(1));
    expect(toastTexts()).toEqual([]);
    release();
    await waitFor(() => expect(toastTexts()).toEqual(['Undone']));
    await waitFor(() => expect(rowIds(container)).toContain(first));
  });

  it('shows one toast at a time, the newest', () => {
    for (const text of ['one', 'two', 'three', 'four', 'five']) showToast({ kind: 'info', text });
    expect(toasts.value.map((x) => x.text)).toEqual(['five']);
  });
});

describe('server search', () => {
  const NONE: ServerSearchAnswer = { status: 'ok', message: null, envelopes: [] };
  const answers: [string, ServerSearchAnswer, string[], string | null][] = [
    ['hits shown as rows', {
      status: 'ok', message: null, envelopes: [
        { threadId: 't1', messageKey: 'k1', id: 'a1|INBOX|1', subject: 'Compiler review on Thursday', sender: 'Grace Hopper', senderEmail: 'grace@navy.example', timestampMs: Date.now() },
        { threadId: null, messageKey: 'k2', id: 'a1|Archive|7', subject: 'Old minutes', sender: '', senderEmail: 'old@x.example', timestampMs: Date.now() - 86400_000 },
      ],
    }, ['Compiler review on Thursday', 'Old minutes'], null],
    ['nothing found', { status: 'ok', message: null, envelopes: [] }, [], 'Nothing found on the server'],
  ];
  it.each(answers)('%s', async (_name, answer, subjects, empty) => {
    page = await openPage();
    page.core.handle('mail_search_server', ({ input }) => (input.accountId === 'acc-work' ? answer : NONE));
    await runLocalSearch('minutes');
    await runServerSearch('minutes');
    const section = () => document.querySelector('[data-server-account="acc-work"]');
    await waitFor(() => expect(section()).not.toBeNull());
    const rows = [...section()!.querySelectorAll('.row.server-row')];
    expect(rows.map((r) => r.querySelector('.row-subject')!.textContent)).toEqual(subjects);
    expect(section()!.querySelector('.server-empty')?.textContent ?? null).toBe(empty);
  });
});
