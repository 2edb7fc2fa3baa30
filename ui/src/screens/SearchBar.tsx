// The search field: local results as you type (120 ms); Enter again searches the servers. Esc, or
// clearing the field, goes back to the view the search started from.
import { useRef } from 'preact/hooks';
import { t } from '../i18n';
import { runLocalSearch, runServerSearch, searchError, enterSearch, leaveSearch, SEARCH_PATH } from '../stores/search';
import { route } from '../stores/router';
import { KEY_LABEL } from '../keyboard/keymap';
import { settleFocus } from '../keyboard/focus';

export const SEARCH_DEBOUNCE_MS = 120;

export function SearchBar() {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastEnter = useRef<string | null>(null);
  const inSearch = route.value.path === SEARCH_PATH;
  const value = inSearch ? route.value.query.q ?? '' : '';
  const stopTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const onInput = (text: string) => {
    stopTimer();
    lastEnter.current = null;
    if (text.trim() === '') {
      if (route.value.path === SEARCH_PATH) leaveSearch();
      return;
    }
    // The route change runs the search (MailHome follows ?q=).
    timer.current = setTimeout(() => enterSearch(text), SEARCH_DEBOUNCE_MS);
  };
  return (
    <form role="search" class="search" onSubmit={(e) => {
      e.preventDefault();
      const text = (e.currentTarget.querySelector('input') as HTMLInputElement).value;
      stopTimer();
      if (text.trim() === '') return;
      if (lastEnter.current === text) {
        void runServerSearch(text);
      } else {
        lastEnter.current = text;
        enterSearch(text);
        void runLocalSearch(text);
      }
    }}>
      <input id="search-input" type="search" aria-label={t('search.label')} placeholder={t('search.placeholder')}
        aria-keyshortcuts={KEY_LABEL.search} value={value}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          // Handled here: the page's own Esc would also close the conversation of the view returned to.
          e.preventDefault();
          stopTimer();
          lastEnter.current = null;
          const input = e.target as HTMLInputElement;
          if (route.value.path === SEARCH_PATH) leaveSearch();
          else input.value = '';
          input.blur();
          settleFocus();
        }} />
      <button type="button" class="link-button" id="search-server" onClick={(e) => {
        const input = (e.currentTarget.parentElement!.querySelector('input') as HTMLInputElement);
        void runServerSearch(input.value);
      }}>{t('search.server')}</button>
      {searchError.value && <span class="form-error" role="alert">{searchError.value}</span>}
    </form>
  );
}
