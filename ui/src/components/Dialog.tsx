// A modal dialog: focus moves in on open and returns on close; Esc closes.
import { useEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { t } from '../i18n';
import { settleFocus } from '../keyboard/focus';

export function Dialog({ title, onClose, children, wide }: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  // Whether the last press began outside the dialog: a click that began inside and ended outside
  // (a drag, or an element of the dialog gone under the pointer) is no request to close it.
  const pressedOutside = useRef(false);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>('input,button,[tabindex="0"]');
    (first ?? ref.current)?.focus();
    return () => {
      before?.focus?.();
      // The element that opened it may have gone with the choice made here.
      settleFocus();
    };
  }, []);
  return (
    <div
      class="backdrop"
      onMouseDown={(e) => (pressedOutside.current = e.target === e.currentTarget)}
      onClick={(e) => {
        // Not the second click of a double click: its first click was inside (one outside would
        // have closed the dialog), and what it pressed may have gone from under the pointer.
        if (e.target === e.currentTarget && pressedOutside.current && e.detail <= 1) onClose();
      }}
    >
      <div
        ref={ref}
        class={`dialog${wide ? ' dialog-wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            onClose();
          }
        }}
      >
        {/* Not a <header>: outside a sectioning element that is a second banner landmark. */}
        <div class="dialog-head">
          <h2>{title}</h2>
          <button class="icon-button" aria-label={t('common.close')} onClick={onClose}>×</button>
        </div>
        {children}
      </div>
    </div>
  );
}
