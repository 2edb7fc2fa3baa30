import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import type { OpView } from '../ipc/types';

let page: Page | null = null;
afterEach(() => page?.stop());

function op(over: Partial<OpView>): OpView {
  return {
    opId: 'op-1', kind: 'done', threadIds: ['t1'], state: 'failed', attempts: 3, lastError: null, createdAtMs: 1,
    subject: 'Lunch?', targetName: null, ...over,
  };
}

function rowOf(subject: string): HTMLElement {
  const row = [...document.querySelectorAll<HTMLElement>('.failed-row')].find((r) => r.querySelector('strong')?.textContent === subject);
  if (!row) throw new Error(`no failed row ${subject}`);
  return row;
}

function buttons(row: HTMLElement): string[] {
  return [...row.querySelectorAll('button')].map((b) => b.textContent ?? '');
}

describe('failed actions panel', () => {
  it('says in words that an unreadable action can only be discarded, beside a readable one that can be retried', async () => {
    const unreadable = op({ opId: 'op-bad', subject: 'Budget for Q3', lastError: 'bad plan: corrupt op row: expected value at line 1 column 1' });
    const refused = op({ opId: 'op-ok', subject: 'Lunch?', lastError: "imap:[TRYCREATE] Mailbox doesn't exist: Archive" });
    let listed: OpView[] = [refused, unreadable];
    page = await openPage({ setup: (core) => core.handle('mail_list_failed_ops', () => listed) });
    page.core.handle('mail_discard_op', ({ opId }) => {
      listed = listed.filter((o) => o.opId !== opId);
      return null;
    });
    (document.getElementById('failed-ops-button') as HTMLButtonElement).click();
    await waitFor(() => expect(document.querySelectorAll('.failed-row')).toHaveLength(2));

    const bad = rowOf('Budget for Q3');
    expect(bad.textContent).toContain("Tevra can't read this action any more; discard it.");
    expect(bad.textContent).not.toContain('Something went wrong');
    // The core's own words stay under the sentence.
    expect(bad.querySelector('code.detail')?.textContent).toBe(unreadable.lastError);
    expect(buttons(bad)).toEqual(['Discard']);
    expect(buttons(rowOf('Lunch?'))).toEqual(['Retry', 'Discard']);

    fireEvent.click([...bad.querySelectorAll('button')].find((b) => b.textContent === 'Discard')!);
    await waitFor(() => expect(document.querySelectorAll('.failed-row')).toHaveLength(1));
    expect(page.core.callsOf('mail_discard_op')).toEqual([{ opId: 'op-bad' }]);
    expect(page.core.callsOf('mail_retry_op')).toEqual([]);
    expect(rowOf('Lunch?').textContent).toContain("That folder doesn't exist on the server any more.");
  });
});
