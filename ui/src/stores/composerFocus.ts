// Where in the composers the user is writing: which composer holds the focus, in which field, and
// where the caret is. It is kept with the open composers (openComposers.ts), so a composer opened
// again after the page was loaded anew (its web process died) takes the focus back where it was and
// the next keys land in it, not on the page.
import { signal } from '@preact/signals';

const FIELDS = ['from', 'to', 'cc', 'bcc', 'subject', 'body'] as const;
export type ComposerField = (typeof FIELDS)[number];

// A field (null: a control of the composer that is no field, such as Send) and, in a text field,
// the caret or selection in it.
export interface FieldPlace {
  field: ComposerField | null;
  start: number | null;
  end: number | null;
}

export interface ComposerPlace {
  key: number;
  place: FieldPlace;
}

// Where the focus is in the composers now; null while it is elsewhere on the page.
export const writingAt = signal<ComposerPlace | null>(null);
// A composer opened again that is to take the focus, until it does or the user acts first.
export const focusOnOpen = signal<ComposerPlace | null>(null);

export function isComposerField(v: unknown): v is ComposerField {
  return typeof v === 'string' && (FIELDS as readonly string[]).includes(v);
}

// The place of the focused element `el`, when it is inside a composer.
export function placeOf(el: Element | null): ComposerPlace | null {
  const root = el?.closest<HTMLElement>('[data-composer]');
  if (!el || !root) return null;
  const key = Number(root.dataset.composer);
  const named = new RegExp(`^compose-${key}-(\\w+)$`).exec(el.id)?.[1];
  const field = isComposerField(named) ? named : null;
  const text = el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && el.type === 'text');
  const start = text ? (el as HTMLInputElement | HTMLTextAreaElement).selectionStart : null;
  const end = text ? (el as HTMLInputElement | HTMLTextAreaElement).selectionEnd : null;
  return { key, place: { field, start, end } };
}

function same(a: ComposerPlace | null, b: ComposerPlace | null): boolean {
  if (a === null || b === null) return a === b;
  return a.key === b.key && a.place.field === b.place.field && a.place.start === b.place.start && a.place.end === b.place.end;
}

// Follows the focus and the caret: on every focus change, key, click and selection. A window that
// loses the focus keeps its focused element, so the place stays.
export function followComposerFocus(doc: Document = document): () => void {
  const note = () => {
    const now = placeOf(doc.activeElement);
    if (!same(now, writingAt.value)) writingAt.value = now;
  };
  // Read once the event is through: leaving an element focuses the body for a moment before the
  // next one, and a focus the page gives as it draws (a field focused on mount) lands in the middle
  // of that drawing, where nothing may be changed.
  const later = () => setTimeout(note, 0);
  // The user acting first (a key, a click) is where they are now: a reopened composer waiting to
  // be drawn takes no focus from them then.
  const acted = () => {
    focusOnOpen.value = null;
  };
  const events: [string, EventListener][] = [
    ['focusin', later], ['focusout', later], ['keyup', later], ['mouseup', later], ['select', later], ['input', later],
    ['keydown', acted], ['mousedown', acted],
  ];
  for (const [name, fn] of events) doc.addEventListener(name, fn, true);
  return () => {
    for (const [name, fn] of events) doc.removeEventListener(name, fn, true);
  };
}

export function resetComposerFocusForTest(): void {
  writingAt.value = null;
  focusOnOpen.value = null;
}
