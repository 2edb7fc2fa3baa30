// Web-bundle updates: the reload flag, the acknowledgement of a good start, checks and apply.
import { signal } from '@preact/signals';
import { bundles } from '../ipc/compose';
import { IpcError } from '../ipc/errors';
import { flushAll } from './compose';
import { showToast } from './toasts';
import { navigate, route, format } from './router';
import { t } from '../i18n';
import type { BundleCheck } from '../ipc/types';

export const UI_BUILD: number = typeof __TEVRA_BUILD__ === 'number' ? __TEVRA_BUILD__ : 0;
export const UI_VERSION: string = typeof __TEVRA_VERSION__ === 'string' ? __TEVRA_VERSION__ : '';

const RELOAD = 'tevra:bundle-reload';
const TARGET = 'tevra:bundle-target';
const VERSION = 'tevra:bundle-version';
const ROUTE = 'tevra:route';
// The core rolls back a build that has not acknowledged within 30 s; stay well inside it.
export const ACK_WAIT_MS = 10_000;
export const FIRST_CHECK_MS = 60_000;
export const CHECK_EVERY_MS = 6 * 3600_000;

export const lastCheck = signal<BundleCheck | null>(null);
export const checking = signal(false);
export const bannerHidden = signal(false);
export const acked = signal<boolean | null>(null);

function session(): Storage | null {
  try {
    return sessionStorage;
  } catch {
    return null;
  }
}

export type ReloadOutcome = 'none' | 'updated' | 'rolled_back';

// On load: after an apply, the target build tells whether this page is the new build or the
// old one the core went back to. The flag stays until the new build has acknowledged, so a
// build that dies before that still leaves the notice for the one that replaces it.
export function readReloadFlag(): ReloadOutcome {
  const s = session();
  if (!s || s.getItem(RELOAD) !== '1') return 'none';
  const target = s.getItem(TARGET);
  const saved = s.getItem(ROUTE);
  if (saved) {
    const u = new URL(saved, 'tevra://localhost');
    const q: Record<string, string> = {};
    u.searchParams.forEach((v, k) => (q[k] = v));
    navigate(u.pathname, q, true);
  }
  if (target === String(UI_BUILD)) return 'updated';
  s.removeItem(RELOAD);
  s.removeItem(TARGET);
  s.removeItem(VERSION);
  if (target === 'withdrawn') return 'none';
  showToast({ kind: 'info', text: t('bundle.rolledBack'), untilMs: Date.now() + 12_000 });
  return 'rolled_back';
}

let uncaught = false;
function noteError(): void {
  uncaught = true;
}

export function watchStartErrors(): () => void {
  window.addEventListener('error', noteError);
  window.addEventListener('unhandledrejection', noteError);
  return () => {
    window.removeEventListener('error', noteError);
    window.removeEventListener('unhandledrejection', noteError);
  };
}

let ackStarted = false;

// Acknowledges once the first screen is up without an uncaught error, waiting for the first
// mail list at most ACK_WAIT_MS. Never waits on the network.
export async function acknowledge(firstScreen: Promise<unknown>, stopWatching: () => void = () => undefined): Promise<void> {
  if (ackStarted) return;
  ackStarted = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([firstScreen.catch(() => undefined), new Promise((r) => (timer = setTimeout(r, ACK_WAIT_MS)))]);
  clearTimeout(timer);
  stopWatching();
  if (uncaught) return;
  let ok = false;
  try {
    ok = await bundles.ack(UI_BUILD);
  } catch {
    ok = false;
  }
  acked.value = ok;
  const s = session();
  if (s?.getItem(RELOAD) === '1' && s.getItem(TARGET) === String(UI_BUILD)) {
    const version = s.getItem(VERSION) || UI_VERSION;
    showToast({ kind: 'info', text: t('bundle.updated', { version }), untilMs: Date.now() + 8000 });
    s.removeItem(RELOAD);
  }
  s?.removeItem(TARGET);
  s?.removeItem(VERSION);
}

async function runCheck(): Promise<BundleCheck> {
  checking.value = true;
  try {
    const r = await bundles.check();
    lastCheck.value = r;
    bannerHidden.value = false;
    return r;
  } catch (e) {
    const r: BundleCheck = { status: 'error', message: IpcError.from(e).raw };
    lastCheck.value = r;
    return r;
  } finally {
    checking.value = false;
  }
}

let inFlight: Promise<BundleCheck> | null = null;

// One check at a time from this page: the core answers a second one "none" while the first is
// still downloading, which would hide the build the first one is about to offer. A check asked
// for meanwhile (the timed one, or a click) shares the running one's answer.
export function checkNow(): Promise<BundleCheck> {
  if (!inFlight) {
    inFlight = runCheck().finally(() => {
      inFlight = null;
    });
  }
  return inFlight;
}

let scheduled = false;
export function scheduleChecks(): void {
  if (scheduled) return;
  scheduled = true;
  setTimeout(() => {
    void checkNow();
    setInterval(() => void checkNow(), CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
}

// Drafts reach the core before the page goes away; the route and target survive the reload.
// The reload mark itself is the core's: its reload script sets it, so a target left here by an
// apply that never switched is ignored by the next load and cleared by its acknowledgement.
export async function applyUpdate(): Promise<boolean> {
  const c = lastCheck.value;
  await flushAll();
  const s = session();
  s?.setItem(ROUTE, format(route.value));
  s?.setItem(TARGET, c?.status === 'ready' ? String(c.build) : 'withdrawn');
  if (c?.status === 'ready') s?.setItem(VERSION, c.version);
  else s?.removeItem(VERSION);
  let applied: boolean;
  try {
    applied = (await bundles.apply()).applied;
  } catch {
    // No answer: the core's reload into the new build cancels this very call, and the old page
    // can still run this before it goes. The marks stay for the reloaded page.
    return false;
  }
  if (!applied) {
    s?.removeItem(TARGET);
    s?.removeItem(VERSION);
    showToast({ kind: 'info', text: t('bundle.nothing') });
  }
  return applied;
}

export function resetBundleForTest(): void {
  ackStarted = false;
  uncaught = false;
  scheduled = false;
  inFlight = null;
  lastCheck.value = null;
  bannerHidden.value = false;
  acked.value = null;
}
