import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { addComposeCommands, type ComposeTables } from '../test/composeFake';
import { navigate } from './router';
import { afterSignOut, sessionStatus } from './session';
import { mailStart } from './app';
import { composers, edit, openComposer, resetComposeForTest } from './compose';

let page: Page | null = null;
const reload = vi.fn();
const realReload = afterSignOut.reload;
beforeEach(() => {
  reload.mockReset();
  afterSignOut.reload = reload;
  resetComposeForTest();
});
afterEach(() => {
  afterSignOut.reload = realReload;
  page?.stop();
  page = null;
  resetComposeForTest();
});

function button(text: string): HTMLButtonElement {
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}`);
  return b as HTMLButtonElement;
}

async function signOutFromSettings(): Promise<void> {
  navigate('/settings/privacy');
  await waitFor(() => button('Sign out'));
  fireEvent.click(button('Sign out'));
  await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
}

async function useLocal(p: Page): Promise<void> {
  const before = p.core.callsOf('auth_set_cloud_session').length;
  await waitFor(() => expect(document.getElementById('use-local')).not.toBeNull());
  fireEvent.click(document.getElementById('use-local')!);
  await waitFor(() => expect(p.core.callsOf('auth_set_cloud_session').length).toBe(before + 1));
  await waitFor(() => expect(sessionStatus.value === 'ready' && mailStart.value === 'ready').toBe(true));
}

const handedOver = (p: Page) =>
  p.core.callsOf('auth_set_cloud_session').map((a) => (a.session as { user: { id: string } } | null)?.user.id ?? null);

describe('signing out', () => {
  it('keeps the mail and the local profile: signing in on this computer again is the same user', async () => {
    // A profile made before its id was kept apart from the session.
    page = await openPage();
    const { core } = page;
    core.calls.length = 0;
    await signOutFromSettings();
    expect(core.callsOf('mail_forget_signed_in_user')).toEqual([]);
    expect(handedOver(page)).toEqual([null]);
    expect(core.store.has('auth/session-cache')).toBe(false);
    expect(sessionStatus.value).toBe('signin');
    await useLocal(page);
    expect(handedOver(page)).toEqual([null, 'local-test']);
    expect((core.store.get('auth/session-cache') as { user: { id: string } }).user.id).toBe('local-test');
  });

  it('a new computer makes its local profile once and comes back to it after a sign-out', async () => {
    page = await openPage({ signedIn: false });
    await useLocal(page);
    const first = handedOver(page)[0];
    expect(first).toMatch(/^local-[0-9a-f-]{36}$/);
    await signOutFromSettings();
    await useLocal(page);
    expect(handedOver(page)).toEqual([first, null, first]);
  });

  it('removing the mail signs out, and the next local sign-in is a new, empty profile', async () => {
    page = await openPage({
      setup: (core) => {
        core.store.set('auth/local-profile', 'local-test');
        core.handle('mail_forget_signed_in_user', () => 3);
      },
    });
    navigate('/settings/privacy');
    await waitFor(() => button("Remove this user's mail from this computer"));
    fireEvent.click(button("Remove this user's mail from this computer"));
    const confirm = await waitFor(() => {
      const b = [...document.querySelectorAll('[role="dialog"] button')].find((x) => x.textContent === "Remove this user's mail from this computer");
      expect(b).toBeTruthy();
      return b as HTMLButtonElement;
    });
    fireEvent.click(confirm);
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(page.core.callsOf('mail_forget_signed_in_user')).toHaveLength(1);
    await useLocal(page);
    const ids = handedOver(page);
    expect(ids.slice(0, 2)).toEqual(['local-test', null]);
    expect(ids[2]).toMatch(/^local-[0-9a-f-]{36}$/);
  });

  it('the sign-in screen the removal ends on says what was removed, once', async () => {
    page = await openPage({ setup: (core) => core.handle('mail_forget_signed_in_user', () => 3) });
    navigate('/settings/privacy');
    await waitFor(() => button("Remove this user's mail from this computer"));
    fireEvent.click(button("Remove this user's mail from this computer"));
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).not.toBeNull());
    fireEvent.click([...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Remove this user's mail from this computer")!);
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    // The page loads again signed out, as the reload does.
    page.stop();
    page = await openPage({ signedIn: false, reload: true });
    await waitFor(() => expect(document.getElementById('use-local')).not.toBeNull());
    expect(document.querySelector('.signin [role="status"]')?.textContent).toBe('Removed 3 items.');
    // Said once: loaded again, the screen no longer says it.
    page.stop();
    page = await openPage({ signedIn: false, reload: true });
    await waitFor(() => expect(document.getElementById('use-local')).not.toBeNull());
    expect(document.querySelector('.signin [role="status"]')).toBeNull();
  });

  it('an open composer is saved before the user\'s mail stops', async () => {
    let tables: ComposeTables | null = null;
    page = await openPage({ setup: (core) => { tables = addComposeCommands(core); } });
    edit(openComposer({ accountId: 'acc-work' }), { subject: 'Half written' });
    page.core.calls.length = 0;
    await signOutFromSettings();
    const order = page.core.calls.map((c) => c.cmd).filter((c) => c === 'mail_save_draft' || c === 'auth_set_cloud_session');
    expect(order).toEqual(['mail_save_draft', 'auth_set_cloud_session']);
    expect([...tables!.drafts.values()].map((d) => d.doc.subject)).toEqual(['Half written']);
    expect(composers.value).toHaveLength(1);
  });
  it('says what becomes of unsent mail: a sign-out leaves it waiting, removing the mail deletes it', async () => {
    let tables: ComposeTables | null = null;
    page = await openPage({ setup: (core) => { tables = addComposeCommands(core); } });
    const waiting = { accountId: 'acc-work', to: ['grace@navy.example'], subject: 'Still waiting', state: 'pending', attempts: 0, lastError: null, notBeforeMs: 0 };
    tables!.outbox.set('out-1', { id: 'out-1', draftId: 'd1', ...waiting });
    // Delivered, only its Sent copy waits: not unsent.
    tables!.outbox.set('out-2', { id: 'out-2', draftId: null, ...waiting, subject: 'Delivered', state: 'sent' });
    page.core.calls.length = 0;
    navigate('/settings/privacy');
    await waitFor(() => button('Sign out'));
    fireEvent.click(button('Sign out'));
    const dialog = await waitFor(() => {
      const d = document.querySelector('[role="dialog"]');
      expect(d).not.toBeNull();
      return d!;
    });
    expect(dialog.textContent).toContain("1 message in the Outbox hasn't been sent yet. It stays on this computer and is sent when you sign in again.");
    // Cancel: still signed in, nothing handed over.
    fireEvent.click([...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!);
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
    expect(page.core.callsOf('auth_set_cloud_session')).toEqual([]);
    expect(reload).not.toHaveBeenCalled();

    fireEvent.click(button("Remove this user's mail from this computer"));
    await waitFor(() => expect(document.querySelector('[role="dialog"]')?.textContent)
      .toContain("1 message in the Outbox hasn't been sent and will be deleted with the rest."));
    fireEvent.click([...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === 'Cancel')!);
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());

    // Confirmed, the sign-out goes ahead and the message stays queued.
    fireEvent.click(button('Sign out'));
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).not.toBeNull());
    fireEvent.click([...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === 'Sign out')!);
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(page.core.callsOf('mail_forget_signed_in_user')).toEqual([]);
    expect(tables!.outbox.has('out-1')).toBe(true);
  });

  it('the sign-out question closed hands the focus back to Sign out, however long the Outbox took to read', async () => {
    let tables: ComposeTables | null = null;
    page = await openPage({ setup: (core) => { tables = addComposeCommands(core); } });
    tables!.outbox.set('out-1', { id: 'out-1', draftId: 'd1', accountId: 'acc-work', to: ['grace@navy.example'], subject: 'Still waiting',
      state: 'pending', attempts: 0, lastError: null, notBeforeMs: 0 });
    let release: () => void = () => undefined;
    page.core.handle('mail_list_outbox', async () => {
      await new Promise<void>((r) => (release = r));
      return [...tables!.outbox.values()] as never;
    });
    navigate('/settings/privacy');
    await waitFor(() => button('Sign out'));
    const signOut = document.getElementById('sign-out')!;
    signOut.focus();
    fireEvent.click(signOut);
    // The page has drawn the wait before the Outbox answers.
    await waitFor(() => expect(signOut.getAttribute('aria-busy')).toBe('true'));
    await new Promise((r) => setTimeout(r, 50));
    expect(document.activeElement).toBe(signOut);
    release();
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).not.toBeNull());
    key('Escape', {}, document.activeElement!);
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(document.getElementById('sign-out')));
  });

  // The palette's Sign out asks what Settings' does; with nothing unsent neither asks.
  it.each([
    ['with a message unsent asks first, and Cancel keeps the user signed in', 1, 'Cancel'],
    ['with a message unsent asks first, and Sign out leaves it queued', 1, 'Sign out'],
    ['with nothing unsent signs out at once', 0, null],
  ] as const)('the palette\'s Sign out %s', async (_, unsent, answer) => {
    let tables: ComposeTables | null = null;
    page = await openPage({ setup: (core) => { tables = addComposeCommands(core); } });
    if (unsent) {
      tables!.outbox.set('out-1', { id: 'out-1', draftId: 'd1', accountId: 'acc-work', to: ['grace@navy.example'],
        subject: 'Still waiting', state: 'pending', attempts: 0, lastError: null, notBeforeMs: 0 });
    }
    page.core.calls.length = 0;
    key('k', { ctrlKey: true });
    const input = await waitFor(() => {
      expect(document.activeElement?.classList.contains('palette-input')).toBe(true);
      return document.activeElement as HTMLInputElement;
    });
    fireEvent.input(input, { target: { value: 'sign out' } });
    await waitFor(() => expect(document.querySelectorAll('.palette-list li')).toHaveLength(1));
    key('Enter', {}, input);
    if (!answer) {
      await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
      expect(handedOver(page)).toEqual([null]);
      return;
    }
    const dialog = await waitFor(() => {
      const d = document.querySelector('[role="dialog"]');
      expect(d?.textContent).toContain("1 message in the Outbox hasn't been sent yet. It stays on this computer and is sent when you sign in again.");
      return d!;
    });
    expect(page.core.callsOf('auth_set_cloud_session')).toEqual([]);
    // The question opens on its Cancel, not on the close button nor on Sign out.
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click([...dialog.querySelectorAll('button')].find((b) => b.textContent === answer)!);
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
    if (answer === 'Cancel') {
      await new Promise((r) => setTimeout(r, 50));
      expect(page.core.callsOf('auth_set_cloud_session')).toEqual([]);
      expect(reload).not.toHaveBeenCalled();
    } else {
      await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
      expect(handedOver(page)).toEqual([null]);
    }
    expect(page.core.callsOf('mail_forget_signed_in_user')).toEqual([]);
    expect(tables!.outbox.has('out-1')).toBe(true);
  });
});
