// Every page test file starts here. The suite runs beside builds on busy machines, where a screen
// can take seconds to appear: each wait of the testing library (waitFor, findBy…) gets a bound far
// above an unloaded run's milliseconds instead of the library's 1 s.
import { configure } from '@testing-library/preact';

export const WAIT_BOUND_MS = 30_000;

configure({ asyncUtilTimeout: WAIT_BOUND_MS });

// A browser takes the keyboard focus from a control that becomes disabled (it lands on the page's
// body); happy-dom leaves it there, which would hide a page that disables what the user is on.
new MutationObserver((changes) => {
  for (const c of changes) {
    const el = c.target as HTMLElement;
    if (el === document.activeElement && (el as HTMLButtonElement).disabled) el.blur();
  }
}).observe(document, { attributes: true, attributeFilter: ['disabled'], subtree: true });
