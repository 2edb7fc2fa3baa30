// The reader toolbar's rarer actions, named in a menu behind "More" (also the "." key), so the
// toolbar stays one row of the everyday ones.
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../i18n';
import { Icon } from '../components/Icon';
import { KEY_LABEL, isTabKey } from '../keyboard/keymap';
import { moreOpen } from '../stores/ui';
import { menuItems, walkMenu } from '../components/menuKeys';

export interface MoreItem {
  id: string;
  label: string;
  icon: string;
  run: () => void;
}

export function MoreMenu({ items }: { items: MoreItem[] }) {
  const open = moreOpen.value;
  const wrap = useRef<HTMLDivElement>(null);
  const close = (refocus: boolean) => {
    moreOpen.value = false;
    if (refocus) wrap.current?.querySelector<HTMLElement>('#reader-more')?.focus();
  };
  useEffect(() => {
    if (!open) return;
    menuItems(wrap.current)[0]?.focus();
    const outside = (e: MouseEvent) => {
      if (!wrap.current?.contains(e.target as Node)) moreOpen.value = false;
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  useEffect(() => () => {
    moreOpen.value = false;
  }, []);

  const onKey = (e: KeyboardEvent) => {
    if (isTabKey(e)) {
      close(false);
      return;
    }
    if (e.key === 'Escape') close(true);
    else if (!walkMenu(wrap.current, e.key)) return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div class="more-wrap" ref={wrap} onKeyDown={open ? onKey : undefined}>
      <button class="icon-button" id="reader-more" aria-haspopup="menu" aria-expanded={open} aria-controls="reader-more-menu"
        aria-label={t('action.more')} title={`${t('action.more')} (.)`} aria-keyshortcuts="."
        onClick={() => (moreOpen.value = !open)}>
        <Icon name="more" />
      </button>
      {open && (
        <ul class="popup-menu" role="menu" id="reader-more-menu" aria-label={t('action.more')}>
          {items.map((it) => (
            <li key={it.id} role="none">
              <button class="menu-item" role="menuitem" tabIndex={-1} data-action={it.id} aria-keyshortcuts={KEY_LABEL[it.id]}
                onClick={() => {
                  close(true);
                  it.run();
                }}>
                <span class="menu-label"><Icon name={it.icon} size={16} />{it.label}</span>
                {KEY_LABEL[it.id] && <kbd>{KEY_LABEL[it.id]}</kbd>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
