import { afterEach, describe, expect, it } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { guardFocus, resetFocusForTest, settleFocus } from './focus';

const tick = () => new Promise((r) => setTimeout(r, 10));
let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  stop = null;
  resetFocusForTest();
  document.body.innerHTML = '';
});

function page(html: string): void {
  document.body.innerHTML = html;
}

describe('focus after an action', () => {
  // [landing place, page, id or class of what ends with focus]
  const cases: [string, string, string][] = [
    ['the list', '<ul id="thread-list" tabindex="0"></ul><section class="list-pane" tabindex="-1"></section>', 'thread-list'],
    ['the list pane when there is no list', '<section class="list-pane" tabindex="-1"></section>', 'list-pane'],
    // A dialog's own control that went with its action: Esc must still reach the dialog.
    ['the dialog it was in', '<ul id="thread-list" tabindex="0"></ul><div id="dialog" role="dialog" tabindex="-1"></div>',
      'dialog'],
  ];
  it.each(cases)('a focused element taken off the page hands focus to %s', async (_name, html, expected) => {
    page(html);
    const gone = document.createElement('button');
    gone.id = 'gone';
    (document.getElementById('dialog') ?? document.body).appendChild(gone);
    stop = guardFocus();
    document.getElementById('gone')!.focus();
    document.getElementById('gone')!.remove();
    // Focus lands once the page has seen the removal and drawn: on a busy machine that is later
    // than a fixed pause.
    await waitFor(() => {
      const a = document.activeElement!;
      expect(a.id || a.className).toBe(expected);
    });
  });

  it('leaves the body alone when the element that had focus is still on the page', async () => {
    page('<ul id="thread-list" tabindex="0"></ul><button id="stays">Done</button>');
    stop = guardFocus();
    const b = document.getElementById('stays')!;
    b.focus();
    b.blur();
    document.body.appendChild(document.createElement('p'));
    await tick();
    await tick();
    expect(document.activeElement).toBe(document.body);
  });

  it('settles on the list after an action that left focus on the body, on the dialog while one is open', async () => {
    page('<ul id="thread-list" tabindex="0"></ul>');
    settleFocus();
    // Once the page has drawn: on a busy machine that is later than a fixed pause.
    await waitFor(() => expect(document.activeElement?.id).toBe('thread-list'));
    (document.activeElement as HTMLElement).blur();
    page('<ul id="thread-list" tabindex="0"></ul><div id="dialog" role="dialog" tabindex="-1"><input id="field"></div>');
    settleFocus();
    await waitFor(() => expect(document.activeElement?.id).toBe('dialog'));
    // Focus already inside the dialog stays where it is.
    document.getElementById('field')!.focus();
    settleFocus();
    await tick();
    expect(document.activeElement?.id).toBe('field');
  });
});
