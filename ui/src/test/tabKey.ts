// Tab as the browser presses it: the keydown goes to the focused element and, unless a handler took
// it, focus moves to the next (Shift: previous) element of the page's tab order; past either end it
// leaves the page. happy-dom moves nothing itself, so without this a test can't see focus escape.
const REACHABLE = 'a[href],button,input:not([type=hidden]),select,textarea,[tabindex]';

// The stops under root, in page order, as a browser reaches them.
export function tabOrder(root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(REACHABLE)].filter(
    (el) => Number(el.getAttribute('tabindex') ?? '0') >= 0 && !(el as HTMLButtonElement).disabled && !el.closest('[hidden]')
      && (el as HTMLElement).style.display !== 'none',
  );
}

// How a press of the Tab key reaches the page. WebKitGTK under X names Shift+Tab's keysym
// (ISO_Left_Tab) nothing: key "Unidentified", code "Tab".
export type TabForm = 'named' | 'x11';
export const TAB_FORMS: TabForm[] = ['named', 'x11'];

export function pressTab(shift = false, form: TabForm = 'named', doc: Document = document): void {
  const from = (doc.activeElement as HTMLElement | null) ?? doc.body;
  const key = shift && form === 'x11' ? 'Unidentified' : 'Tab';
  const e = new KeyboardEvent('keydown', { key, code: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
  from.dispatchEvent(e);
  if (e.defaultPrevented) return;
  const order = tabOrder(doc);
  // The first stop after (before) the focused element in page order, whether or not it is a stop.
  const later = order.filter((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  const earlier = order.filter((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
  const next = shift ? earlier[earlier.length - 1] : later[0];
  if (next) next.focus();
  else from.blur();
}
