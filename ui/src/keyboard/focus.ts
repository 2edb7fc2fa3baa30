// Where keyboard focus goes when the element holding it went away with an action (the reader's
// toolbar when the reader empties, a closed picker, a dismissed toast): never the page's body.
import { isTabKey } from './keymap';

// The thread list first; the reader where the list is hidden beside it (narrow windows); then the
// panes themselves. focus() does nothing on an element that is not shown, so the first one that
// takes it wins.
const TARGETS = ['#thread-list', '#reader', '.list-pane', '.empty-reader'];

function focusLost(): boolean {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected;
}

export function focusFallback(): void {
  // A dialog on screen keeps the focus: a control of it that went with its action (a failed
  // action's Retry) hands it to the dialog itself, where Esc still closes it.
  const dialogs = document.querySelectorAll<HTMLElement>('[role="dialog"]');
  if (dialogs.length > 0) {
    dialogs[dialogs.length - 1].focus();
    return;
  }
  for (const css of TARGETS) {
    const el = document.querySelector<HTMLElement>(css);
    if (!el) continue;
    el.focus();
    if (document.activeElement === el) return;
  }
}

let pending: ReturnType<typeof setTimeout> | null = null;

// After the page has drawn the action's effect (and a closing dialog has handed focus back).
export function settleFocus(): void {
  if (pending !== null) return;
  pending = setTimeout(() => {
    pending = null;
    if (focusLost()) focusFallback();
  }, 0);
}

// An element that held focus and was then taken off the page (a row re-read, the reader emptied, a
// list redrawn after a search) leaves focus on the body, mostly without a blur event: watch the page
// for it and land focus again. A click on plain text also leaves focus on the body; that element is
// still on the page, so it is left alone.
export function guardFocus(doc: Document = document): () => void {
  let last: Element | null = null;
  const onFocusIn = (e: FocusEvent) => {
    last = e.target instanceof Element ? e.target : null;
  };
  const observer = new MutationObserver(() => {
    if (last && !last.isConnected && doc.activeElement === doc.body) {
      last = null;
      settleFocus();
    }
  });
  doc.addEventListener('focusin', onFocusIn);
  observer.observe(doc.body, { childList: true, subtree: true });
  return () => {
    doc.removeEventListener('focusin', onFocusIn);
    observer.disconnect();
  };
}

// What Tab reaches: enabled controls that are drawn and not taken out of the tab order. A radio
// group with one checked is one stop, at the checked one, as the browser makes it.
const TABBABLE = 'a[href],button,input:not([type=hidden]),select,textarea,iframe,summary,[tabindex],[contenteditable=""],[contenteditable="true"]';

export function canTakeFocus(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled || el.closest('[hidden],[inert],fieldset[disabled]')) return false;
  const view = el.ownerDocument.defaultView;
  if (!view) return false;
  for (let n: HTMLElement | null = el; n; n = n.parentElement) {
    if (view.getComputedStyle(n).display === 'none') return false;
  }
  return view.getComputedStyle(el).visibility !== 'hidden';
}

export function tabStops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((el) => {
    const index = el.getAttribute('tabindex');
    if (index !== null && Number(index) < 0) return false;
    if (el instanceof HTMLInputElement && el.type === 'radio' && el.name && !el.checked) {
      const group = [...root.querySelectorAll<HTMLInputElement>('input[type=radio]')].filter((r) => r.name === el.name);
      if (group.some((r) => r.checked)) return false;
    }
    return canTakeFocus(el);
  });
}

// Tab and Shift+Tab inside a modal: the next or previous stop, round from the last to the first
// and back. Focus on the dialog itself, or on something in it that is no stop, goes to the first
// (last) stop. Focus left outside (on the page's body after a click on the backdrop) is brought in.
// The default move is never left to the browser: from the last stop it would go to the page behind.
export function trapTab(root: HTMLElement, e: KeyboardEvent): void {
  if (!isTabKey(e) || e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  e.preventDefault();
  const stops = tabStops(root);
  if (stops.length === 0) {
    root.focus();
    return;
  }
  const active = root.ownerDocument.activeElement as HTMLElement | null;
  const at = active ? stops.indexOf(active) : -1;
  let next: HTMLElement;
  if (at >= 0) {
    next = stops[(at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length];
  } else if (active && active !== root && root.contains(active)) {
    // A focused element that is no stop (a list, a scroller): the stops around it in page order.
    const after = stops.findIndex((s) => active.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING);
    const before = after < 0 ? stops.length - 1 : after - 1;
    next = e.shiftKey ? stops[before < 0 ? stops.length - 1 : before] : stops[after < 0 ? 0 : after];
  } else {
    next = e.shiftKey ? stops[stops.length - 1] : stops[0];
  }
  next.focus();
}

// The dialog on top: the last open one in page order, as the later one is drawn over the earlier.
export function topDialog(doc: Document = document): HTMLElement | null {
  const all = doc.querySelectorAll<HTMLElement>('[role="dialog"][aria-modal="true"]');
  return all.length > 0 ? all[all.length - 1] : null;
}

export function resetFocusForTest(): void {
  if (pending !== null) clearTimeout(pending);
  pending = null;
}
