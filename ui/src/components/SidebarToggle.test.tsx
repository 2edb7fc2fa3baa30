import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { route } from '../stores/router';
import { sidebarOpen } from '../stores/ui';

let page: Page | null = null;
afterEach(() => {
  sidebarOpen.value = false;
  page?.stop();
  page = null;
});

const toggle = () => document.getElementById('sidebar-toggle')!;
const sidebar = () => document.getElementById('sidebar')!;
const isOpen = () => sidebar().classList.contains('open');

// A narrow window folds the sidebar away (style.css); the top bar's button brings it back over the page.
describe('the folded sidebar', () => {
  it('opens from the top bar with focus inside, and a choice in it folds it again', async () => {
    page = await openPage();
    expect(toggle().getAttribute('aria-expanded')).toBe('false');
    expect(toggle().getAttribute('aria-controls')).toBe('sidebar');
    fireEvent.click(toggle());
    await waitFor(() => expect(isOpen()).toBe(true));
    expect(toggle().getAttribute('aria-expanded')).toBe('true');
    await waitFor(() => expect(sidebar().contains(document.activeElement)).toBe(true));
    const sent = [...sidebar().querySelectorAll<HTMLElement>('.nav-item')].find((a) => a.textContent?.startsWith('Sent'))!;
    fireEvent.click(sent);
    await waitFor(() => expect(route.value.path).toBe('/mail/u/sent'));
    expect(isOpen()).toBe(false);
  });

  it('Esc folds it back onto the button; a click beside it folds it too', async () => {
    page = await openPage();
    fireEvent.click(toggle());
    await waitFor(() => expect(sidebar().contains(document.activeElement)).toBe(true));
    key('Escape', {}, document.activeElement!);
    await waitFor(() => expect(isOpen()).toBe(false));
    expect(document.activeElement).toBe(toggle());
    fireEvent.click(toggle());
    await waitFor(() => expect(document.querySelector('.sidebar-scrim')).not.toBeNull());
    fireEvent.click(document.querySelector('.sidebar-scrim')!);
    await waitFor(() => expect(isOpen()).toBe(false));
    expect(document.querySelector('.sidebar-scrim')).toBeNull();
  });
});
