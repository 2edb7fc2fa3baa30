import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { Dialog } from './Dialog';

afterEach(() => cleanup());

// What closes a dialog from outside: a click pressed and released on the backdrop, and nothing that
// began inside it or follows a click made inside.
describe('a click outside a dialog', () => {
  const cases: [string, 'backdrop' | 'inside', number, boolean][] = [
    ['pressed and released on the backdrop closes it', 'backdrop', 1, true],
    ['pressed inside and released on the backdrop leaves it open', 'inside', 1, false],
    ['the second click of a double click leaves it open', 'backdrop', 2, false],
  ];

  it.each(cases)('%s', (_, pressedOn, detail, closes) => {
    let closed = 0;
    render(<Dialog title="Things" onClose={() => closed++}><button>Inside</button></Dialog>);
    const backdrop = document.querySelector('.backdrop')!;
    fireEvent.mouseDown(pressedOn === 'backdrop' ? backdrop : document.querySelector('[role="dialog"] button:not(.icon-button)')!, { detail });
    // Released elsewhere than pressed, the click goes to the nearest element holding both: the backdrop.
    fireEvent.click(backdrop, { detail });
    expect(closed).toBe(closes ? 1 : 0);
  });
});
