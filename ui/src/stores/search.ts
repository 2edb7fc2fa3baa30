// Search: local results as the user types; server search on demand, per account in parallel.
import { signal } from '@preact/signals';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { SEARCH_ERRORS } from '../i18n/errors';
import { t } from '../i18n';
import { parseSearch, isEmptyQuery, serverWords, hasOperators } from '../lib/searchParser';
import type { ServerEnvelope } from '../ipc/types';
import { accounts, accountByAddress, mailboxByName } from './accounts';
import { showSearchResults } from './threadList';
import { navigate, route, type Route } from './router';

export const SEARCH_PATH = '/mail/search';

export interface ServerSection {
  accountId: string;
  status: 'loading' | 'ok' | 'error' | 'timeout';
  message: string | null;
  envelopes: ServerEnvelope[];
}

export const searchText = signal('');
export const searchError = signal<string | null>(null);
export const serverResults = signal<ServerSection[]>([]);
// What the server search left out of the query, or why it did not run.
export const serverNote = signal<string | null>(null);

// The view the search started from, where leaving the search returns.
let cameFrom: Route | null = null;

export function enterSearch(text: string): void {
  const here = route.value;
  const inSearch = here.path === SEARCH_PATH;
  if (!inSearch) cameFrom = here;
  navigate(SEARCH_PATH, { q: text }, inSearch);
}

export function leaveSearch(): void {
  const back = cameFrom ?? { path: '/mail/u/inbox', query: {} };
  cameFrom = null;
  clearSearch();
  navigate(back.path, back.query);
}

let generation = 0;

export async function runLocalSearch(text: string): Promise<void> {
  const gen = ++generation;
  searchText.value = text;
  serverResults.value = [];
  serverNote.value = null;
  const query = parseSearch(text, { mailboxByName, accountByAddress });
  if (isEmptyQuery(query)) {
    searchError.value = null;
    showSearchResults([]);
    return;
  }
  try {
    const rows = await mail.search(query);
    if (gen !== generation) return;
    searchError.value = null;
    showSearchResults(rows);
  } catch (e) {
    if (gen !== generation) return;
    searchError.value = humanize(e, SEARCH_ERRORS).text;
    showSearchResults([]);
  }
}

export async function runServerSearch(text: string): Promise<void> {
  const gen = generation;
  // The server has one full-text criterion: it gets the free words, the operators stay here.
  const words = serverWords(text);
  if (!words) {
    serverResults.value = [];
    serverNote.value = text.trim() ? t('search.serverNeedsWords') : null;
    return;
  }
  serverNote.value = hasOperators(text) ? t('search.serverWordsOnly', { words }) : null;
  const list = accounts.value;
  serverResults.value = list.map((a) => ({ accountId: a.id, status: 'loading', message: null, envelopes: [] }));
  await Promise.all(
    list.map(async (a) => {
      let section: ServerSection;
      try {
        const r = await mail.searchServer(a.id, words);
        section = {
          accountId: a.id,
          status: r.status,
          message: r.status === 'timeout' ? t('search.timeout') : r.status === 'error' ? humanize(r.message ?? '').text : null,
          envelopes: r.envelopes ?? [],
        };
      } catch (e) {
        section = { accountId: a.id, status: 'error', message: humanize(e, SEARCH_ERRORS).text, envelopes: [] };
      }
      if (gen !== generation) return;
      serverResults.value = serverResults.value.map((s) => (s.accountId === a.id ? section : s));
    }),
  );
}

export function clearSearch(): void {
  ++generation;
  searchText.value = '';
  serverResults.value = [];
  serverNote.value = null;
  searchError.value = null;
}
