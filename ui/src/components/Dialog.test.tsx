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

// Where focus lands as a dialog opens: keys typed at once go to its field, and Enter or Space never
// lands on the close button in its head.
describe('a dialog opening', () => {
  const cases: [string, () => preact.JSX.Element, string][] = [
    ['takes its text field, as the palette does', () => <><p>Find</p><button>Help</button><input aria-label="Filter" /></>, 'Filter'],
    ['takes its first field after check boxes', () => (
      <form><label>Work<input type="checkbox" aria-label="Work" /></label><input name="url" type="url" aria-label="Address" /></form>
    ), 'Address'],
    ['without a field, takes its first control: a question\'s Cancel', () => (
      <><p>Remove it?</p><div><button>Cancel</button><button>Remove</button></div></>
    ), 'Cancel'],
    ['passes over a control that is off', () => <><button disabled>Wait</button><button>Go</button></>, 'Go'],
    ['takes the control its content asks for over a later field', () => (
      <><ul><li><button data-autofocus>Tomorrow</button></li></ul><input type="datetime-local" aria-label="Pick" /></>
    ), 'Tomorrow'],
    ['with nothing to act on, takes itself', () => <p>Nothing here.</p>, 'Things'],
  ];

  it.each(cases)('%s', (_, content, name) => {
    render(<Dialog title="Things" onClose={() => undefined}>{content()}</Dialog>);
    const focused = document.activeElement as HTMLElement;
    const label = focused.getAttribute('aria-label') ?? focused.textContent;
    expect(label).toBe(name);
    expect(focused.closest('.dialog-head')).toBeNull();
  });

  it('gives focus back to what held it when it closes', () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const { unmount } = render(<Dialog title="Things" onClose={() => undefined}><input aria-label="Filter" /></Dialog>);
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Filter');
    unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
