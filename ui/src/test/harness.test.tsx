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

  it('keeps the suite\'s wait bound in every file: no test file sets its own', () => {
    const sources = import.meta.glob('../**/*.test.{ts,tsx}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    const own = Object.entries(sources).filter(([, text]) => /\bconfigure\s*\(/.test(text)).map(([file]) => file);
    expect(own).toEqual([]);
  });
});
