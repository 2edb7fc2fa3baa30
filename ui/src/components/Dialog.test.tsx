import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { Dialog } from './Dialog';
import { pressTab, TAB_FORMS } from '../test/tabKey';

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

// Tab and Shift+Tab go round the dialog's controls and never reach the page behind it.
describe('tabbing in a dialog', () => {
  const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === text)!;
  const named = (el: Element | null) => (el as HTMLElement | null)?.getAttribute('aria-label') ?? el?.textContent ?? null;

  // A control of the page behind the dialog, after it in page order as the composer's button is.
  let behind: HTMLButtonElement | null = null;
  afterEach(() => behind?.remove());

  function page(content: preact.JSX.Element) {
    behind = document.createElement('button');
    behind.textContent = 'Compose';
    document.body.append(behind);
    render(<Dialog title="Things" onClose={() => undefined}>{content}</Dialog>);
  }

  // The stops of this fixture: the head's Close, First, Last; the rest can't take focus.
  const stops = () => (
    <>
      <button>First</button>
      <button disabled>Off</button>
      <button hidden>Hidden</button>
      <span hidden><button>In hidden</button></span>
      <input aria-label="Not drawn" style={{ display: 'none' }} />
      <button tabIndex={-1}>Out of order</button>
      <button>Last</button>
      <button disabled>Off at the end</button>
    </>
  );

  const cases: [string, (d: HTMLElement) => void, boolean, string][] = [
    ['Tab from the last control goes to the first, over those that are off or hidden', () => button('Last').focus(), false, 'Close'],
    ['Shift+Tab from the first goes to the last, over those that are off or hidden', () => button('×').focus(), true, 'Last'],
    ['Tab from a middle control goes to the next drawn one', () => button('First').focus(), false, 'Last'],
    ['Tab from the dialog itself (its control went away) goes to the first', (d) => d.focus(), false, 'Close'],
    ['Shift+Tab from the dialog itself goes to the last', (d) => d.focus(), true, 'Last'],
    ['Tab from the page behind (after a press on the backdrop) comes in', () => (document.activeElement as HTMLElement).blur(), false, 'Close'],
  ];

  // Each case with Tab as the standard names it, and as WebKitGTK under X sends Shift+Tab.
  const forms = cases.flatMap(([name, from, shift, lands]) => TAB_FORMS.map((form) => [`${name} (${form})`, from, shift, lands, form] as const));
  it.each(forms)('%s', (_, from, shift, lands, form) => {
    page(stops());
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    from(dialog);
    pressTab(shift, form);
    expect(named(document.activeElement)).toBe(lands);
    expect(dialog.contains(document.activeElement)).toBe(true);
  });

  it('with nothing to act on but Close, stays on Close both ways', () => {
    page(<p>Nothing here.</p>);
    for (const shift of [false, false, true, true]) {
      pressTab(shift);
      expect(named(document.activeElement)).toBe('Close');
    }
  });

  it('goes round only the dialog on top when one opens over another', () => {
    render(<Dialog title="Panel" onClose={() => undefined}><button>Retry</button></Dialog>);
    render(<Dialog title="Sure?" onClose={() => undefined}><button>Cancel</button><button>Discard</button></Dialog>);
    const top = document.querySelectorAll<HTMLElement>('[role="dialog"]')[1];
    expect(named(document.activeElement)).toBe('Cancel');
    const seen: (string | null)[] = [];
    for (let i = 0; i < 4; i++) {
      pressTab();
      expect(top.contains(document.activeElement)).toBe(true);
      seen.push(named(document.activeElement));
    }
    expect(seen).toEqual(['Discard', 'Close', 'Cancel', 'Discard']);
  });
});
