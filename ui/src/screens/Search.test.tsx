import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { navigate, route } from '../stores/router';
import { runLocalSearch } from '../stores/search';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

function input(): HTMLInputElement {
  return document.getElementById('search-input') as HTMLInputElement;
}

function type(text: string): void {
  fireEvent.input(input(), { target: { value: text } });
}

async function searchFromArchive(text: string): Promise<void> {
  navigate('/mail/u/archive');
  await waitFor(() => expect(document.querySelector('.pane-title')?.textContent).toBe('Archive'));
  input().focus();
  type(text);
  await waitFor(() => expect(route.value).toEqual({ path: '/mail/search', query: { q: text } }));
}

describe('leaving a search', () => {
  // How the user leaves: Esc in the field, Esc elsewhere on the page, or clearing the field.
  const ways: [string, () => void][] = [
    ['Esc in the field', () => key('Escape', {}, input())],
    ['Esc on the page', () => {
      input().blur();
      key('Escape');
    }],
    ['clearing the field', () => type('')],
  ];
  it.each(ways)('%s returns to the view the search started from', async (_name, leave) => {
    page = await openPage();
    await searchFromArchive('Compiler');
    leave();
    await waitFor(() => expect(route.value.path).toBe('/mail/u/archive'));
    await waitFor(() => expect(document.querySelector('.pane-title')?.textContent).toBe('Archive'));
    expect(input().value).toBe('');
    await waitFor(() => expect(document.activeElement).not.toBe(document.body));
  });

  it('Esc closes an open conversation first, then leaves the search', async () => {
    page = await openPage();
    await searchFromArchive('Compiler');
    await waitFor(() => expect(page!.container.querySelector('[role="option"][data-thread-id]')).not.toBeNull());
    fireEvent.click(page.container.querySelector('[role="option"][data-thread-id]')!);
    await waitFor(() => expect(route.value.query.t).toBeDefined());
    input().blur();
    key('Escape');
    await waitFor(() => expect(route.value.query.t).toBeUndefined());
    expect(route.value.path).toBe('/mail/search');
    key('Escape');
    await waitFor(() => expect(route.value.path).toBe('/mail/u/archive'));
  });
});

describe('server search', () => {
  // [query, text sent to each account's server or null when nothing is sent, note shown]
  const cases: [string, string | null, RegExp | null][] = [
    ['relic', 'relic', null],
    ['from:grace relic', 'relic', /asked for “relic” only/],
    ['from:grace "quarterly plan" is:unread', 'quarterly plan', /asked for “quarterly plan” only/],
    ['from:grace', null, /Servers search for words/],
    ['from:grace is:unread label:red', null, /Servers search for words/],
  ];
  it.each(cases)('%j asks the servers for %j', async (query, sent, note) => {
    page = await openPage();
    const { core } = page;
    navigate('/mail/search', { q: query });
    await runLocalSearch(query);
    // The field shows the route's query; the button reads the field.
    expect(input().value).toBe(query);
    fireEvent.click(document.getElementById('search-server')!);
    const calls = () => core.callsOf('mail_search_server') as { input: { accountId: string; query: string } }[];
    if (sent === null) {
      await waitFor(() => expect(document.querySelector('.server-note')?.textContent).toMatch(note!));
      expect(calls()).toEqual([]);
    } else {
      await waitFor(() => expect(calls()).toHaveLength(2));
      expect(calls().map((c) => c.input.query)).toEqual([sent, sent]);
      const shown = document.querySelector('.server-note')?.textContent ?? null;
      if (note) expect(shown).toMatch(note);
      else expect(shown).toBeNull();
    }
  });
});
