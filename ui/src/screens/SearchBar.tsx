// The search field: local results as you type (120 ms); Enter again searches the servers.
import { useRef } from 'preact/hooks';
import { t } from '../i18n';
import { runLocalSearch, runServerSearch, searchError } from '../stores/search';
import { navigate, route } from '../stores/router';
import { KEY_LABEL } from '../keyboard/keymap';

export const SEARCH_DEBOUNCE_MS = 120;

export function SearchBar() {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastEnter = useRef<string | null>(null);
  const value = route.value.path === '/mail/search' ? route.value.query.q ?? '' : '';
  const onInput = (text: string) => {
    if (timer.current) clearTimeout(timer.current);
    lastEnter.current = null;
    // The route change runs the search (MailHome follows ?q=).
    timer.current = setTimeout(() => navigate('/mail/search', { q: text }, route.value.path === '/mail/search'), SEARCH_DEBOUNCE_MS);
  };
  return (
    <form role="search" class="search" onSubmit={(e) => {
      e.preventDefault();
      const text = (e.currentTarget.querySelector('input') as HTMLInputElement).value;
      if (timer.current) clearTimeout(timer.current);
      if (lastEnter.current === text) {
        void runServerSearch(text);
      } else {
        lastEnter.current = text;
        navigate('/mail/search', { q: text }, route.value.path === '/mail/search');
        void runLocalSearch(text);
      }
    }}>
      <input id="search-input" type="search" aria-label={t('search.label')} placeholder={t('search.placeholder')}
        aria-keyshortcuts={KEY_LABEL.search} value={value}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            (e.target as HTMLInputElement).blur();
          }
        }} />
      <button type="button" class="link-button" id="search-server" onClick={(e) => {
        const input = (e.currentTarget.parentElement!.querySelector('input') as HTMLInputElement);
        void runServerSearch(input.value);
      }}>{t('search.server')}</button>
      {searchError.value && <span class="form-error" role="alert">{searchError.value}</span>}
    </form>
  );
}
