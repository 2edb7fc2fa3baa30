import { describe, expect, it } from 'vitest';
import { KeyInterpreter, SEQUENCE_MS } from './keymap';

function press(k: KeyInterpreter, key: string, mods: Partial<{ ctrlKey: boolean; target: EventTarget | null }> = {}) {
  return k.interpret({ key, ctrlKey: false, metaKey: false, altKey: false, target: document.body, ...mods });
}

describe('key map', () => {
  it.each([
    ['j', 'next'], ['k', 'prev'], ['e', 'done'], ['E', 'inbox'], ['#', 'delete'], ['!', 'spam'], ['s', 'pin'],
    ['I', 'read'], ['U', 'unread'], ['m', 'mute'], ['b', 'snooze'], ['F', 'followUp'], ['z', 'undo'],
    ['/', 'search'], ['?', 'help'], ['Enter', 'open'], ['Escape', 'back'], ['1', 'tab1'], ['R', 'syncNow'],
  ])('%s → %s', (key, action) => {
    expect(press(new KeyInterpreter(), key)).toBe(action);
  });

  it('runs g- and *-sequences within a second, and forgets them after', () => {
    let now = 0;
    const k = new KeyInterpreter(() => now);
    expect(press(k, 'g')).toBeNull();
    expect(press(k, 'i')).toBe('goInbox');
    expect(press(k, '*')).toBeNull();
    expect(press(k, 'u')).toBe('selectUnread');
    press(k, 'g');
    now += SEQUENCE_MS + 1;
    expect(press(k, 'i')).toBeNull();
  });

  it('fires nothing but Esc and chords while typing in a field', () => {
    const input = document.createElement('input');
    document.body.append(input);
    const k = new KeyInterpreter();
    for (const key of ['e', '#', 'j', 'g', 'z']) expect(press(k, key, { target: input })).toBeNull();
    expect(press(k, 'Escape', { target: input })).toBe('back');
    expect(press(k, 'k', { target: input, ctrlKey: true })).toBe('palette');
  });
});
