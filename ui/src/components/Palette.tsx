// Ctrl+K: every action and place by name, filtered as you type; Enter runs the highlighted one.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { actions, paletteOpen, helpOpen, runAction } from '../keyboard/actions';
import { KEY_LABEL } from '../keyboard/keymap';
import { Dialog } from './Dialog';

const HIDDEN = new Set(['extendNext', 'extendPrev', 'nextMessage', 'prevMessage', 'select', 'selectAll', 'selectNone', 'selectUnread', 'back', 'palette', 'tab1', 'tab2', 'tab3', 'tab4', 'tab5', 'tab6']);

export function Palette() {
  const [q, setQ] = useState('');
  const [index, setIndex] = useState(0);
  const items = [...actions.values()]
    .filter((a) => !HIDDEN.has(a.id) && (!a.available || a.available()))
    .map((a) => ({ id: a.id, label: t(a.label) }))
    .filter((a) => a.label.toLowerCase().includes(q.trim().toLowerCase()));
  const close = () => (paletteOpen.value = false);
  const run = (id: string) => {
    close();
    runAction(id);
  };
  const active = items[Math.min(index, items.length - 1)];
  return (
    <Dialog title={t('palette.label')} onClose={close}>
      <input
        class="palette-input"
        role="combobox"
        aria-expanded="true"
        aria-controls="palette-list"
        aria-activedescendant={active ? `pal-${active.id}` : undefined}
        aria-label={t('palette.placeholder')}
        placeholder={t('palette.placeholder')}
        value={q}
        onInput={(e) => { setQ((e.target as HTMLInputElement).value); setIndex(0); }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') { e.preventDefault(); setIndex(Math.min(items.length - 1, index + 1)); }
          else if (e.key === 'ArrowUp') { e.preventDefault(); setIndex(Math.max(0, index - 1)); }
          else if (e.key === 'Enter' && active) { e.preventDefault(); run(active.id); }
        }}
      />
      <ul id="palette-list" role="listbox" class="palette-list" aria-label={t('palette.label')}>
        {items.length === 0 && <li class="muted" role="option" aria-selected="false">{t('palette.none')}</li>}
        {items.map((a) => (
          <li key={a.id} id={`pal-${a.id}`} role="option" aria-selected={a === active} class={a === active ? 'active' : ''}
            onClick={() => run(a.id)}>
            <span>{a.label}</span>
            {KEY_LABEL[a.id] && <kbd>{KEY_LABEL[a.id]}</kbd>}
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

export function Help() {
  const rows = [...actions.values()].filter((a) => KEY_LABEL[a.id] && !/^tab[2-6]$/.test(a.id));
  return (
    <Dialog title={t('help.title')} onClose={() => (helpOpen.value = false)} wide>
      <table class="help-table">
        <tbody>
          {rows.map((a) => (
            <tr key={a.id}><td><kbd>{KEY_LABEL[a.id]}</kbd></td><td>{t(a.label)}</td></tr>
          ))}
        </tbody>
      </table>
    </Dialog>
  );
}
