import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeCore, type FakeCore } from '../test/fakeCore';
import { addComposeCommands } from '../test/composeFake';
import { ACCOUNTS } from '../test/fixtures';
import { accounts } from './accounts';
import type { BundleCheck } from '../ipc/types';
import { toasts, clearToasts } from './toasts';
import { edit, openComposer, resetComposeForTest } from './compose';
import {
  ACK_WAIT_MS, UI_BUILD, acknowledge, applyUpdate, checkNow, lastCheck, readReloadFlag, resetBundleForTest, watchStartErrors,
} from './bundle';

let core: FakeCore;
const texts = () => toasts.value.map((t) => t.text);

beforeEach(() => {
  sessionStorage.clear();
  clearToasts();
  resetBundleForTest();
  resetComposeForTest();
  core = createFakeCore();
  core.handle('bundle_ack', ({ build }) => build === UI_BUILD);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('reload flag', () => {
  it.each([
    ['no flag', {}, 'none', [], []],
    ['this build was the target', { reload: '1', target: String(UI_BUILD), version: '1.11.0' }, 'updated', [], ['Tevra was updated to 1.11.0']],
    ['another build was the target', { reload: '1', target: String(UI_BUILD + 1), version: '1.11.0' },
      'rolled_back', ["An update didn't start correctly; Tevra went back to the previous version."], []],
    ['a withdrawn build was left', { reload: '1', target: 'withdrawn' }, 'none', [], []],
  ])('%s', async (_name, stored, outcome, atLoad, afterAck) => {
    const s = stored as Record<string, string>;
    if (s.reload) sessionStorage.setItem('tevra:bundle-reload', s.reload);
    if (s.target) sessionStorage.setItem('tevra:bundle-target', s.target);
    if (s.version) sessionStorage.setItem('tevra:bundle-version', s.version);
    sessionStorage.setItem('tevra:route', '/mail/u/archive?t=x1');
    expect(readReloadFlag()).toBe(outcome);
    expect(texts()).toEqual(atLoad);
    // The flag outlives a new build until it has acknowledged.
    expect(sessionStorage.getItem('tevra:bundle-reload')).toBe(outcome === 'updated' ? '1' : null);
    await acknowledge(Promise.resolve());
    expect(texts()).toEqual([...atLoad, ...afterAck]);
    expect(sessionStorage.getItem('tevra:bundle-reload')).toBeNull();
    expect(sessionStorage.getItem('tevra:bundle-target')).toBeNull();
  });

  it.each([
    ['a settings page', '/settings/updates', '/settings/updates'],
    ['a workspace page', '/calendar', '/calendar'],
    ['a mail view', '/mail/u/archive', '/mail/u/archive'],
    ['the start address', '/', '/mail/u/inbox'],
  ])('after an apply, entering mail from %s keeps the restored route', async (_name, saved, landing) => {
    vi.useFakeTimers();
    const { route } = await import('./router');
    const { enterMail } = await import('./app');
    sessionStorage.setItem('tevra:bundle-reload', '1');
    sessionStorage.setItem('tevra:bundle-target', String(UI_BUILD));
    sessionStorage.setItem('tevra:route', saved);
    readReloadFlag();
    await enterMail();
    expect(route.value.path).toBe(landing);
  });

  it('restores the saved route after an apply', async () => {
    const { route } = await import('./router');
    sessionStorage.setItem('tevra:bundle-reload', '1');
    sessionStorage.setItem('tevra:bundle-target', String(UI_BUILD));
    sessionStorage.setItem('tevra:route', '/mail/u/archive?t=x1');
    readReloadFlag();
    expect(route.value).toEqual({ path: '/mail/u/archive', query: { t: 'x1' } });
  });
});

describe('acknowledgement', () => {
  it('waits for the first screen at most the budget, and acknowledges once', async () => {
    vi.useFakeTimers();
    const never = new Promise(() => undefined);
    void acknowledge(never);
    void acknowledge(Promise.resolve());
    await vi.advanceTimersByTimeAsync(ACK_WAIT_MS - 1);
    expect(core.callsOf('bundle_ack')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.callsOf('bundle_ack')).toEqual([{ build: UI_BUILD }]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.callsOf('bundle_ack').length).toBe(1);
  });

  it('acknowledges as soon as the first screen is up', async () => {
    await acknowledge(Promise.resolve());
    expect(core.callsOf('bundle_ack')).toEqual([{ build: UI_BUILD }]);
  });

  it('does not acknowledge after an uncaught error during start', async () => {
    const stop = watchStartErrors();
    window.dispatchEvent(new Event('error'));
    await acknowledge(Promise.resolve(), stop);
    expect(core.callsOf('bundle_ack')).toEqual([]);
  });
});

describe('apply', () => {
  it('saves open drafts before the core switches builds', async () => {
    addComposeCommands(core);
    core.handle('bundle_apply', () => ({ applied: true }));
    accounts.value = ACCOUNTS;
    const k = openComposer();
    edit(k, { subject: 'Half written' });
    lastCheck.value = { status: 'ready', build: UI_BUILD + 1, version: '1.11.0' };
    expect(await applyUpdate()).toBe(true);
    const order = core.calls.map((c) => c.cmd).filter((c) => c === 'mail_save_draft' || c === 'bundle_apply');
    expect(order).toEqual(['mail_save_draft', 'bundle_apply']);
    // The reload mark is the core's reload script's to set.
    expect(sessionStorage.getItem('tevra:bundle-reload')).toBeNull();
    expect(sessionStorage.getItem('tevra:bundle-target')).toBe(String(UI_BUILD + 1));
  });

  it('nothing applied: says so and leaves no target', async () => {
    core.handle('bundle_apply', () => ({ applied: false }));
    lastCheck.value = { status: 'ready', build: UI_BUILD + 1, version: '1.11.0' };
    expect(await applyUpdate()).toBe(false);
    expect(texts()).toEqual(['Nothing to apply.']);
    expect(sessionStorage.getItem('tevra:bundle-reload')).toBeNull();
    expect(sessionStorage.getItem('tevra:bundle-target')).toBeNull();
  });

  // The core switches builds and reloads the page before it answers; the reload cancels the
  // call, and the old page still runs its failure path before it goes.
  it('the reload cancels the apply call: the new build still says it was updated', async () => {
    core.handle('bundle_apply', () => {
      sessionStorage.setItem('tevra:bundle-reload', '1');
      throw new TypeError('Load cancelled');
    });
    lastCheck.value = { status: 'ready', build: UI_BUILD, version: '1.11.0' };
    expect(await applyUpdate()).toBe(false);
    expect(texts()).toEqual([]);
    expect(readReloadFlag()).toBe('updated');
    await acknowledge(Promise.resolve());
    expect(texts()).toEqual(['Tevra was updated to 1.11.0']);
  });

  it('a target left by an apply that never switched is dropped by the next load', async () => {
    core.handle('bundle_apply', () => {
      throw new TypeError('Load failed');
    });
    lastCheck.value = { status: 'ready', build: UI_BUILD, version: '1.11.0' };
    await applyUpdate();
    expect(readReloadFlag()).toBe('none');
    await acknowledge(Promise.resolve());
    expect(texts()).toEqual([]);
    expect(sessionStorage.getItem('tevra:bundle-target')).toBeNull();
    expect(sessionStorage.getItem('tevra:bundle-version')).toBeNull();
  });
});

describe('check', () => {
  it('a check asked for while one runs shares its answer', async () => {
    let answer: (v: unknown) => void = () => undefined;
    core.handle('bundle_check', () => new Promise<BundleCheck>((r) => (answer = r as (v: unknown) => void)));
    const timed = checkNow();
    const clicked = checkNow();
    await Promise.resolve();
    await Promise.resolve();
    answer({ status: 'ready', build: UI_BUILD + 1, version: '1.11.0' });
    expect(await timed).toEqual({ status: 'ready', build: UI_BUILD + 1, version: '1.11.0' });
    expect(await clicked).toEqual({ status: 'ready', build: UI_BUILD + 1, version: '1.11.0' });
    expect(core.callsOf('bundle_check').length).toBe(1);
    expect(lastCheck.value?.status).toBe('ready');
    // Once it has answered, the next one asks the core again.
    core.handle('bundle_check', () => ({ status: 'none' as const }));
    expect(await checkNow()).toEqual({ status: 'none' });
    expect(core.callsOf('bundle_check').length).toBe(2);
  });
});
