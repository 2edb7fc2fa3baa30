// Keys → action ids. Single keys are off while typing (except Esc and Ctrl/Meta chords);
// "g" then a key within 1 s navigates.

export const SEQUENCE_MS = 1000;

export const SINGLE: Record<string, string> = {
  j: 'next', k: 'prev', J: 'extendNext', K: 'extendPrev', o: 'open', Enter: 'open', u: 'back', Escape: 'back',
  x: 'select', e: 'done', E: 'inbox', '#': 'delete', '!': 'spam', s: 'pin', I: 'read', U: 'unread', m: 'mute',
  b: 'snooze', F: 'followUp', z: 'undo', y: 'letIn', d: 'block', '/': 'search', '?': 'help', R: 'syncNow',
  c: 'compose', r: 'reply', a: 'replyAll', f: 'forward',
  '1': 'tab1', '2': 'tab2', '3': 'tab3', '4': 'tab4', '5': 'tab5', '6': 'tab6', F11: 'fullscreen', v: 'move',
  '.': 'more',
};

export const STAR: Record<string, string> = { a: 'selectAll', n: 'selectNone', u: 'selectUnread' };

export const GO: Record<string, string> = {
  i: 'goInbox', s: 'goSnoozed', f: 'goFollowups', y: 'goScreener', d: 'goDrafts', t: 'goSent', o: 'goOutbox',
  a: 'goArchive', '!': 'goSpam', c: 'goCalendar', n: 'goNotes', h: 'goTime', r: 'goAgent', ',': 'goSettings',
};

export const CHORDS: Record<string, string> = { 'ctrl+k': 'palette', 'ctrl+p': 'print' };

// The key shown for each action (tooltips, aria-keyshortcuts, help table).
export const KEY_LABEL: Record<string, string> = {};
for (const [k, a] of Object.entries(SINGLE)) KEY_LABEL[a] ??= k === ' ' ? 'Space' : k;
for (const [k, a] of Object.entries(GO)) KEY_LABEL[a] = `g ${k}`;
for (const [k, a] of Object.entries(STAR)) KEY_LABEL[a] = `* ${k}`;
for (const [k, a] of Object.entries(CHORDS)) KEY_LABEL[a] = k.replace('ctrl+', 'Ctrl+').toUpperCase().replace('CTRL', 'Ctrl');

// The Tab key, with or without Shift. WebKitGTK under X gives Shift+Tab (the ISO_Left_Tab keysym) as
// key "Unidentified": there the key is known by its place, code "Tab".
export function isTabKey(e: { key: string; code?: string }): boolean {
  return e.key === 'Tab' || (e.key === 'Unidentified' && e.code === 'Tab');
}

function typingIn(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || tag === 'select' || el.isContentEditable === true;
}

export interface KeyEventLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  target: EventTarget | null;
}

export class KeyInterpreter {
  private prefix: 'g' | '*' | null = null;
  private prefixAt = 0;

  constructor(private readonly now: () => number = () => Date.now()) {}

  // A "g" or "*" waits for its second key.
  pending(): boolean {
    return this.prefix !== null && this.now() - this.prefixAt <= SEQUENCE_MS;
  }

  // The action a key press asks for, or null.
  interpret(e: KeyEventLike): string | null {
    if (e.ctrlKey || e.metaKey) {
      const chord = `ctrl+${e.key.toLowerCase()}`;
      return CHORDS[chord] ?? null;
    }
    if (e.altKey) return null;
    const typing = typingIn(e.target);
    if (typing) return e.key === 'Escape' ? 'back' : null;
    if (this.prefix && this.now() - this.prefixAt <= SEQUENCE_MS) {
      const table = this.prefix === 'g' ? GO : STAR;
      this.prefix = null;
      return table[e.key] ?? null;
    }
    this.prefix = null;
    if (e.key === 'g' || e.key === '*') {
      this.prefix = e.key;
      this.prefixAt = this.now();
      return null;
    }
    return SINGLE[e.key] ?? null;
  }
}
