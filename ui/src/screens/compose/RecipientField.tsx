// One address field: chips for the entries, suggestions from stored mail after one character.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { compose as api } from '../../ipc/compose';
import { formatRecipient, isValidRecipient, splitRecipients } from '../../lib/addresses';
import type { Correspondent } from '../../ipc/types';
import { isTabKey } from '../../keyboard/keymap';

export const SUGGEST_DEBOUNCE_MS = 80;

export function RecipientField({ id, label, value, onChange, disabled, autoFocus }: {
  id: string; label: string; value: string[]; onChange: (next: string[]) => void; disabled?: boolean; autoFocus?: boolean;
}) {
  const [text, setText] = useState('');
  const [hits, setHits] = useState<Correspondent[]>([]);
  const [active, setActive] = useState(0);
  const seq = useRef(0);
  const input = useRef<HTMLInputElement>(null);

  // Taken as the field is drawn, not after the next frame: by then the user may have moved on
  // (to Subject, say), and focus taken back would send their keys here.
  useLayoutEffect(() => {
    if (autoFocus) input.current?.focus();
  }, []);

  useEffect(() => {
    const prefix = text.trim();
    if (!prefix) {
      setHits([]);
      return;
    }
    const mine = ++seq.current;
    const timer = setTimeout(() => {
      api.correspondents(prefix, 8).then(
        (list) => {
          if (mine !== seq.current) return;
          setHits(list.filter((c) => !value.some((v) => v.toLowerCase().includes(c.email))));
          setActive(0);
        },
        () => mine === seq.current && setHits([]),
      );
    }, SUGGEST_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text]);

  const commit = (entries: string[]) => {
    const fresh = entries.filter((e) => e && !value.includes(e));
    if (fresh.length) onChange([...value, ...fresh]);
    setText('');
    setHits([]);
    seq.current++;
  };

  const accept = (c: Correspondent) => commit([formatRecipient(c.name, c.email)]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (hits.length > 0 && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      e.preventDefault();
      setActive((active + (e.key === 'ArrowDown' ? 1 : hits.length - 1)) % hits.length);
      return;
    }
    if ((e.key === 'Enter' || isTabKey(e)) && hits.length > 0 && text.trim()) {
      e.preventDefault();
      accept(hits[active]);
      return;
    }
    if ((e.key === 'Enter' || e.key === ',' || e.key === ';') && text.trim()) {
      e.preventDefault();
      commit(splitRecipients(text));
      return;
    }
    if (e.key === 'Escape' && hits.length > 0) {
      e.stopPropagation();
      setHits([]);
      return;
    }
    if (e.key === 'Backspace' && !text && value.length > 0) onChange(value.slice(0, -1));
  };

  const listId = `${id}-suggestions`;
  return (
    <div class="recipient-field">
      <label for={id} class="field-label">{label}</label>
      <div class="chips">
        {value.map((entry) => {
          const ok = isValidRecipient(entry);
          return (
            <span class={`chip recipient${ok ? '' : ' invalid'}`} key={entry} title={ok ? entry : t('compose.invalidRecipient', { entry })}>
              {entry}
              {!ok && <span class="sr-only">{t('compose.invalidRecipient', { entry })}</span>}
              <button type="button" class="chip-x" aria-label={t('compose.removeRecipient', { entry })} disabled={disabled}
                onClick={() => onChange(value.filter((v) => v !== entry))}>×</button>
            </span>
          );
        })}
        <input
          ref={input}
          id={id}
          class="recipient-input"
          type="text"
          autoComplete="off"
          role="combobox"
          aria-expanded={hits.length > 0}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={hits.length ? `${listId}-${active}` : undefined}
          value={text}
          disabled={disabled}
          onInput={(e) => {
            const v = (e.target as HTMLInputElement).value;
            if (/[,;\n]/.test(v) && splitRecipients(v).length > 1) commit(splitRecipients(v));
            else setText(v);
          }}
          onKeyDown={onKeyDown}
          onBlur={() => {
            // A click on a suggestion lands before the blur's commit.
            setTimeout(() => {
              if (input.current && document.activeElement !== input.current && input.current.value.trim()) {
                commit(splitRecipients(input.current.value));
              }
            }, 150);
          }}
        />
      </div>
      {hits.length > 0 && (
        <ul id={listId} class="suggestions" role="listbox" aria-label={t('compose.suggestions')}>
          {hits.map((c, i) => (
            <li
              id={`${listId}-${i}`}
              key={c.email}
              role="option"
              aria-selected={i === active}
              class={i === active ? 'active' : ''}
              onMouseDown={(e) => {
                e.preventDefault();
                accept(c);
              }}
            >
              {c.name ? <><strong>{c.name}</strong> <span class="muted">{c.email}</span></> : c.email}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
