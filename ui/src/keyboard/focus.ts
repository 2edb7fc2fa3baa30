// Where keyboard focus goes when the element holding it went away with an action (the reader's
// toolbar when the reader empties, a closed picker, a dismissed toast): never the page's body.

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

export function resetFocusForTest(): void {
  if (pending !== null) clearTimeout(pending);
  pending = null;
}
