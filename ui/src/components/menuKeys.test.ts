import { afterEach, describe, expect, it } from 'vitest';
import { walkMenu } from './menuKeys';

afterEach(() => {
  document.body.innerHTML = '';
});

function menu(n: number): { el: HTMLElement; items: HTMLElement[] } {
  const el = document.createElement('div');
  el.setAttribute('role', 'menu');
  // A button that is not an item (the menu's own opener) is never walked to.
  el.innerHTML = '<button class="menu-opener">More</button>' +
    Array.from({ length: n }, (_, i) => `<button role="menuitem" tabindex="-1">item ${i}</button>`).join('');
  document.body.append(el);
  return { el, items: [...el.querySelectorAll<HTMLElement>('[role="menuitem"]')] };
}

describe('walking a menu with the keys', () => {
  // [key, focused item before (-1: the opener), focused item after, whether the key walks]
  const cases: [string, number, number, boolean][] = [
    ['ArrowDown', 0, 1, true],
    ['ArrowDown', 3, 0, true],
    ['ArrowDown', -1, 0, true],
    ['ArrowUp', 2, 1, true],
    ['ArrowUp', 0, 3, true],
    ['Home', 2, 0, true],
    ['End', 1, 3, true],
    ['e', 2, 2, false],
    ['Enter', 1, 1, false],
  ];
  it.each(cases)('%s from item %i lands on item %i', (key, from, to, walks) => {
    const { el, items } = menu(4);
    (from < 0 ? el.querySelector<HTMLElement>('.menu-opener')! : items[from]).focus();
    expect(walkMenu(el, key)).toBe(walks);
    expect(document.activeElement).toBe(items[to]);
  });

  it('moves nothing on a menu that is not drawn', () => {
    expect(walkMenu(null, 'ArrowDown')).toBe(true);
    expect(document.activeElement).toBe(document.body);
  });
});
