// A modal dialog: focus moves in on open, Tab and Shift+Tab go round inside it, and focus returns
// on close; Esc closes.
import { useLayoutEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { t } from '../i18n';
import { canTakeFocus, settleFocus, topDialog, trapTab } from '../keyboard/focus';

// A field takes a typed or picked value: the palette's filter, a form's inputs, selects and dates.
// Check boxes, radios, sliders and buttons are controls.
const FIELD = 'input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=button]):not([type=submit])'
  + ':not([type=reset]):not([type=hidden]):not([type=file]):not([type=color]),textarea,select';
const CONTROL = 'input:not([type=hidden]),textarea,select,button,a[href],[tabindex="0"]';

// Where a dialog opens: a control its content asks for ([data-autofocus]), else its first field,
// else its first control. The close button in the head is only the last resort: Enter or Space
// there would close what was just opened.
function firstFocus(dialog: HTMLElement): HTMLElement {
  const body = [...dialog.children].filter((c) => !c.classList.contains('dialog-head'));
  const enabled = (css: string) => {
    for (const part of body) {
      const all = [...(part.matches(css) ? [part] : []), ...part.querySelectorAll<HTMLElement>(css)] as HTMLElement[];
      const hit = all.find(canTakeFocus);
      if (hit) return hit;
    }
    return null;
  };
  return enabled('[data-autofocus]') ?? enabled(FIELD) ?? enabled(CONTROL) ?? dialog;
}

export function Dialog({ title, onClose, children, wide }: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  // Whether the last press began outside the dialog: a click that began inside and ended outside
  // (a drag, or an element of the dialog gone under the pointer) is no request to close it.
  const pressedOutside = useRef(false);
  // Taken as the dialog is drawn, so keys typed at once already reach it.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    if (ref.current) firstFocus(ref.current).focus();
    // On the document, not the dialog: a Tab pressed with focus on the page's body (after a press
    // on the backdrop) must come in too. Only the dialog on top answers.
    const onKey = (e: KeyboardEvent) => {
      if (ref.current && topDialog() === ref.current) trapTab(ref.current, e);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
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
