import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeCore, type FakeCore } from '../test/fakeCore';
import { addComposeCommands } from '../test/composeFake';
import { ACCOUNTS } from '../test/fixtures';
import { accounts } from './accounts';
import { toasts, clearToasts } from './toasts';
import { edit, openComposer, resetComposeForTest } from './compose';
import {
  ACK_WAIT_MS, UI_BUILD, acknowledge, applyUpdate, lastCheck, readReloadFlag, resetBundleForTest, watchStartErrors,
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
    expect(sessionStorage.getItem('tevra:bundle-reload')).toBe('1');
    expect(sessionStorage.getItem('tevra:bundle-target')).toBe(String(UI_BUILD + 1));
  });

  it('nothing applied: says so and leaves no reload flag', async () => {
    core.handle('bundle_apply', () => ({ applied: false }));
    lastCheck.value = { status: 'ready', build: UI_BUILD + 1, version: '1.11.0' };
    expect(await applyUpdate()).toBe(false);
    expect(texts()).toEqual(['Nothing to apply.']);
    expect(sessionStorage.getItem('tevra:bundle-reload')).toBeNull();
  });
});
