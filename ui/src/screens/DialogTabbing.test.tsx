import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { pressTab, tabOrder, TAB_FORMS } from '../test/tabKey';
import { navigate } from '../stores/router';
import { signOutQuestion } from '../stores/signOutFlow';
import { snoozeFor, followUpFor, moveFor } from '../stores/ui';
import { paletteOpen, helpOpen } from '../keyboard/actions';
import { recentPanelOpen } from '../stores/ops';
import type { OpView } from '../ipc/types';

let page: Page | null = null;
afterEach(async () => {
  // A case that failed leaves its dialog open: it is closed, and the page drawn without it, before
  // the page goes, or the next case would start on a page that no longer draws.
  for (const open of [snoozeFor, followUpFor, moveFor]) open.value = null;
  for (const open of [paletteOpen, helpOpen, recentPanelOpen]) open.value = false;
  signOutQuestion.value = null;
  for (let d = dialog(); d; d = dialog()) {
    key('Escape', {}, d);
    await new Promise((r) => setTimeout(r, 0));
  }
  page?.stop();
  page = null;
});

const failed: OpView = {
  opId: 'op-1', kind: 'done', threadIds: ['t1'], state: 'failed', attempts: 3, lastError: "imap:[TRYCREATE] Mailbox doesn't exist: Archive",
  createdAtMs: 1, subject: 'Lunch?', targetName: null,
};

const dialog = () => {
  const all = document.querySelectorAll<HTMLElement>('[role="dialog"]');
  return all.length ? all[all.length - 1] : null;
};
const label = (el: Element | null) => (el as HTMLElement | null)?.getAttribute('aria-label') ?? el?.textContent?.trim() ?? null;
const button = (text: string) => {
  const b = [...document.querySelectorAll<HTMLButtonElement>('button')].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
};

async function pickFirstRow(): Promise<void> {
  key('j');
  await waitFor(() => expect(document.querySelector('[role="option"][aria-selected="true"], [role="option"].focused')).not.toBeNull());
}

// [dialog, how a user opens it, what it opens on]
const dialogs: [string, (p: Page) => Promise<void>, (d: HTMLElement) => string | null][] = [
  ['the palette', async () => key('k', { ctrlKey: true }), () => 'Type a command or a place…'],
  ['Help', async () => key('?'), () => 'Keyboard shortcuts'],
  ['Move', async () => { await pickFirstRow(); key('v'); }, () => 'Folder name'],
  ['Snooze', async () => { await pickFirstRow(); key('b'); }, (d) => label(d.querySelector('.menu-item'))],
  ['Follow-up', async () => { await pickFirstRow(); key('F'); }, () => 'In 1 day'],
  ['Recent actions', async (p) => {
    await pickFirstRow();
    key('e');
    await waitFor(() => expect(p.core.callsOf('mail_apply_op')).toHaveLength(1));
    document.getElementById('recent-actions-button')!.click();
    await waitFor(() => expect(document.querySelector('.recent-undo')).not.toBeNull());
  }, () => 'Undo'],
  ['Failed actions', async () => {
    document.getElementById('failed-ops-button')!.click();
    await waitFor(() => expect(document.querySelector('.failed-row')).not.toBeNull());
  }, () => 'Retry'],
  ['the sign-out question', async () => { signOutQuestion.value = 2; }, () => 'Cancel'],
  ['the disconnect question', async () => {
    navigate('/settings/accounts');
    await waitFor(() => button('Disconnect'));
    fireEvent.click(button('Disconnect'));
  }, () => 'Cancel'],
  ['the forget-mail question', async () => {
    navigate('/settings/privacy');
    await waitFor(() => button("Remove this user's mail from this computer"));
    fireEvent.click(button("Remove this user's mail from this computer"));
  }, () => 'Cancel'],
];

describe('Tab and Shift+Tab in an open dialog, as named keys and as WebKitGTK under X sends them', () => {
  it.each(dialogs)('stay inside %s', async (_name, open, opensOn) => {
    page = await openPage({ setup: (core) => core.handle('mail_list_failed_ops', () => [failed]) });
    await open(page);
    await waitFor(() => expect(dialog()?.contains(document.activeElement)).toBe(true));
    const d = dialog()!;
    const start = document.activeElement as HTMLElement;
    expect(label(start)).toBe(opensOn(d));

    const stops = tabOrder(d);
    expect(stops.length).toBeGreaterThan(0);
    for (const form of TAB_FORMS) {
      // The close button in the head is one Shift+Tab away, and Tab goes back.
      pressTab(true, form);
      expect(label(document.activeElement), form).toBe('Close');
      pressTab(false, form);

      for (const shift of [false, true]) {
        const seen = new Set<Element>();
        for (let i = 0; i <= stops.length; i++) {
          pressTab(shift, form);
          expect(d.contains(document.activeElement), `${shift ? 'Shift+Tab' : 'Tab'} ${i + 1} (${form})`).toBe(true);
          seen.add(document.activeElement!);
        }
        // Every control was reached on the way round.
        expect([...seen].sort((a, b) => stops.indexOf(a as HTMLElement) - stops.indexOf(b as HTMLElement))).toEqual(stops);
      }
    }

    // Esc still closes it.
    key('Escape', {}, document.activeElement!);
    await waitFor(() => expect(d.isConnected).toBe(false));
  });
});

describe('the custom time field of a picker', () => {
  it.each<[string, () => void, string]>([
    ['Snooze', () => (snoozeFor.value = ['t1']), 'Snooze until'],
    ['Follow-up', () => (followUpFor.value = 't1'), 'Remind me at'],
  ])('of %s says what it sets', async (_name, open, name) => {
    page = await openPage();
    open();
    await waitFor(() => expect(document.querySelector('[role="dialog"] input[type="datetime-local"]')).not.toBeNull());
    expect(document.querySelector('[role="dialog"] input[type="datetime-local"]')!.getAttribute('aria-label')).toBe(name);
  });
});
