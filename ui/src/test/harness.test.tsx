import { afterEach, describe, expect, it } from 'vitest';
import { openPage, rowIds, type Page } from './harness';

let page: Page | null = null;
afterEach(() => page?.stop());

describe('the page suite on a busy machine', () => {
  it('waits out a first list that arrives later than the testing library\'s own second', async () => {
    page = await openPage({
      setup: (core) =>
        core.handle('mail_list_threads', async (args) => {
          await new Promise((r) => setTimeout(r, 1500));
          return core.defaultAnswer('mail_list_threads', args);
        }),
    });
    expect(rowIds(page.container).length).toBeGreaterThan(0);
  });
});
