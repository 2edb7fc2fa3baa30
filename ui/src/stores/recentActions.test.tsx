import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { applyOp, recent, recentPanelOpen } from './ops';
import { afterSignOut, handOver, session, sessionStatus, signOut, userNamespace } from './session';
import { enterMail, mailStart } from './app';
import type { AuthSession } from '../ipc/types';

// One user's Recent actions across sign-out and another user's sign-in in the same run of the page.

const A: AuthSession = { accessToken: 'local', refreshToken: null, user: { id: 'local-test', email: null }, expiresAt: null };
const A_KEY = 'u:local-test/mail.recentActions';

let page: Page | null = null;
const realReload = afterSignOut.reload;
// The page stays loaded across the sign-out here, so a later user meets whatever it kept in memory.
beforeEach(() => {
  afterSignOut.reload = () => undefined;
});
afterEach(() => {
  afterSignOut.reload = realReload;
  recentPanelOpen.value = false;
  page?.stop();
  page = null;
});

const keptIds = (p: Page, key: string) => ((p.core.store.get(key) ?? []) as { opId: string }[]).map((a) => a.opId);

// Everything written under a namespace, as text, to look for another user's actions in it.
function writtenUnder(p: Page, ns: string): string {
  return JSON.stringify([...p.core.store].filter(([k]) => k.startsWith(`${ns}/`)));
}

function panelRows(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>('#recent-actions [data-op-id]')];
}

async function openPanel(): Promise<void> {
  (document.getElementById('recent-actions-button') as HTMLButtonElement).click();
  await waitFor(() => expect(document.querySelector('[role="dialog"]')).not.toBeNull());
}

function closePanel(): void {
  recentPanelOpen.value = false;
}

async function inboxShown(p: Page): Promise<void> {
  await waitFor(() => expect(mailStart.value).toBe('ready'));
  await waitFor(() => expect(p.container.querySelector('[role="option"]')).not.toBeNull());
}

// B: another user of this computer (a Tevra account: the local profile comes back to A).
const B: AuthSession = { accessToken: 'token-b', refreshToken: null, user: { id: 'user-b', email: 'b@example.test' }, expiresAt: null };

async function signInAsB(p: Page): Promise<string> {
  await waitFor(() => expect(document.getElementById('use-local')).not.toBeNull());
  await handOver(B);
  await enterMail();
  await waitFor(() => expect(sessionStatus.value).toBe('ready'));
  await inboxShown(p);
  const ns = userNamespace();
  expect(ns).not.toBe('u:local-test');
  // B's own kept list has been read.
  await waitFor(() => expect(p.core.callsOf('local_store_get')).toContainEqual({ namespace: ns, key: 'mail.recentActions' }));
  return ns;
}

async function signInAsA(p: Page): Promise<void> {
  await handOver(A);
  await enterMail();
  await inboxShown(p);
}

describe('recent actions belong to the user who made them', () => {
  it('B signing in after A sees none of A\'s actions and none is written under B; A has them back on signing in again', async () => {
    page = await openPage();
    key('j');
    key('e');
    await waitFor(() => expect(keptIds(page!, A_KEY)).toEqual(['op-1']));
    await signOut();
    expect(recent.value).toEqual([]);

    const b = await signInAsB(page);
    await openPanel();
    expect(panelRows()).toEqual([]);
    expect(document.querySelector('[role="dialog"] .empty')).not.toBeNull();
    closePanel();
    // B's own action: B's kept list is written, and holds only it.
    await applyOp('pin', ['t3']);
    await waitFor(() => expect(keptIds(page!, `${b}/mail.recentActions`)).toEqual(['op-2']));
    expect(writtenUnder(page, b)).not.toMatch(/op-1|Patch series v3/);
    await signOut();

    await signInAsA(page);
    await openPanel();
    await waitFor(() => expect(panelRows().map((r) => r.dataset.opId)).toEqual(['op-1']));
    expect(panelRows()[0].querySelector('.recent-subjects')?.textContent).toBe('Patch series v3');
    expect(panelRows()[0].querySelector('.recent-undo')).not.toBeNull();
    expect(keptIds(page, A_KEY)).toEqual(['op-1']);
  });

  it('a write of A\'s list still under way at sign-out lands under A, not under B who signed in meanwhile', async () => {
    page = await openPage();
    const { core } = page;
    // The first write of A's list is answered only once B is signed in; the next one waits behind it.
    let release: (() => void) | null = null;
    core.handle('local_store_set', (args) => {
      if (args.namespace !== 'u:local-test' || args.key !== 'mail.recentActions' || release) return core.defaultAnswer('local_store_set', args);
      return new Promise((resolve) => (release = () => resolve(core.defaultAnswer('local_store_set', args))));
    });
    key('j');
    key('e');
    await waitFor(() => expect(release).not.toBeNull());
    await applyOp('pin', ['t3']);
    await signOut();
    const b = await signInAsB(page);
    release!();
    await waitFor(() => expect(keptIds(page!, A_KEY)).toEqual(['op-2', 'op-1']));
    expect(recent.value).toEqual([]);
    expect(writtenUnder(page, b)).not.toMatch(/op-1|op-2/);

    await signOut();
    await signInAsA(page);
    await waitFor(() => expect(recent.value.map((a) => a.opId)).toEqual(['op-2', 'op-1']));
  });

  it('an action of A answered after A signed out is kept for A, not offered to B', async () => {
    page = await openPage();
    const { core } = page;
    let answer: (() => void) | null = null;
    core.handle('mail_apply_op', (args) => new Promise((resolve) => (answer = () => resolve(core.defaultAnswer('mail_apply_op', args)))));
    key('j');
    key('e');
    await waitFor(() => expect(answer).not.toBeNull());
    core.handle('mail_apply_op', undefined);
    await signOut();
    const b = await signInAsB(page);
    answer!();
    await waitFor(() => expect(keptIds(page!, A_KEY)).toEqual(['op-1']));
    expect(recent.value).toEqual([]);
    expect(writtenUnder(page, b)).not.toMatch(/op-1/);

    await signOut();
    await signInAsA(page);
    await waitFor(() => expect(recent.value.map((a) => [a.opId, a.subjects])).toEqual([['op-1', ['Patch series v3']]]));
    expect(session.value?.user.id).toBe('local-test');
  });

  it('A\'s Undo toast still showing after B signed in takes nothing back and puts nothing in B\'s list', async () => {
    page = await openPage();
    const { core } = page;
    // The toast stays for as long as the undo window: long enough to outlast the switch.
    core.handle('mail_apply_op', (args) => ({ ...(core.defaultAnswer('mail_apply_op', args) as { opIds: string[] }), undoUntilMs: Date.now() + 600_000 }));
    key('j');
    key('e');
    await waitFor(() => expect(keptIds(page!, A_KEY)).toEqual(['op-1']));
    await signOut();
    const b = await signInAsB(page);
    const undo = [...document.querySelectorAll<HTMLButtonElement>('.toast button')].find((x) => x.textContent === 'Undo');
    expect(undo).toBeDefined();
    fireEvent.click(undo!);
    // The page's own writes for B after the click have landed by the time B's next action is kept.
    await applyOp('pin', ['t3']);
    await waitFor(() => expect(keptIds(page!, `${b}/mail.recentActions`)).toEqual(['op-2']));
    expect(core.callsOf('mail_undo_op')).toEqual([]);
    expect(writtenUnder(page, b)).not.toMatch(/op-1/);
    expect(keptIds(page, A_KEY)).toEqual(['op-1']);
  });
});
