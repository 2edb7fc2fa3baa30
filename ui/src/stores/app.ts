// The start sequence of every page load, and the hand-over's aftermath (accounts → screen).
import { signal } from '@preact/signals';
import { plugin } from '../ipc/bridge';
import { mail, system, store, bundle } from '../ipc/mail';
import { subscribeMailEvents } from '../ipc/events';
import { IpcError } from '../ipc/errors';
import { restoreSession, sessionStatus, userNamespace, handOver, session } from './session';
import { loadAccounts } from './accounts';
import { loadCounts } from './counts';
import { loadFailedOps } from './ops';
import { navigate, route, savedRoute } from './router';
import * as list from './threadList';

export type MailStart = 'idle' | 'loading' | 'ready' | 'not_started' | 'failed';
export const mailStart = signal<MailStart>('idle');
export const mailStartError = signal<string | null>(null);

export const UI_BUILD: number = typeof __TEVRA_BUILD__ === 'number' ? __TEVRA_BUILD__ : 0;

let snoozeTimer: ReturnType<typeof setInterval> | null = null;

export function showWindowAfterFirstFrame(): void {
  // Not in requestAnimationFrame alone: a hidden webview draws no frames.
  setTimeout(() => void plugin('window|show'), 0);
}

async function resendWindowSettings(): Promise<void> {
  type WindowPrefs = { confirmBeforeQuit?: boolean; keepInMenuBar?: boolean };
  let prefs: WindowPrefs | null = null;
  try {
    prefs = (await store.get(userNamespace(), 'settings.window')) as WindowPrefs | null;
  } catch {
    prefs = null;
  }
  await system.setConfirmBeforeQuit(prefs?.confirmBeforeQuit ?? false).catch(() => undefined);
  await system.setKeepInMenuBar(prefs?.keepInMenuBar ?? true).catch(() => undefined);
}

function trackForeground(): void {
  const send = () => void mail.setForeground(document.hasFocus()).catch(() => undefined);
  send();
  window.addEventListener('focus', send);
  window.addEventListener('blur', send);
}

// Due snoozes come back: the core only records the time, so the page applies unsnooze.
export async function unsnoozeDue(): Promise<void> {
  try {
    const page = await mail.listThreads({ view: { kind: 'snoozed' }, limit: 500 });
    const due = page.rows.filter((r) => r.snoozedUntilMs !== null && r.snoozedUntilMs <= Date.now()).map((r) => r.threadId);
    if (due.length > 0) await mail.applyOp({ kind: 'unsnooze', threadIds: due });
  } catch {
    /* retried next minute */
  }
}

function everyMinute(): void {
  if (snoozeTimer) return;
  snoozeTimer = setInterval(() => {
    list.nowMs.value = Date.now();
    void unsnoozeDue();
    if (list.view.value?.kind === 'followups') void list.reread();
  }, 60_000);
}

// After a hand-over: which screen the user lands on.
export async function enterMail(): Promise<void> {
  mailStart.value = 'loading';
  mailStartError.value = null;
  try {
    const accs = await loadAccounts();
    void loadCounts().catch(() => undefined);
    void loadFailedOps();
    void resendWindowSettings();
    mailStart.value = 'ready';
    const here = route.value.path;
    if (accs.length === 0) {
      navigate('/connect', {}, true);
    } else if (!here.startsWith('/mail')) {
      navigate('/mail/u/inbox', {}, true);
    }
    void unsnoozeDue();
    everyMinute();
  } catch (e) {
    const err = IpcError.from(e);
    mailStartError.value = err.raw;
    mailStart.value = err.code === 'mail_not_started' ? 'not_started' : 'failed';
  }
}

export async function retryMail(): Promise<void> {
  if (session.value) await handOver(session.value);
  if (sessionStatus.value === 'ready') await enterMail();
}

function restoreRouteAfterReload(): void {
  try {
    if (sessionStorage.getItem('tevra:bundle-reload') === '1') {
      sessionStorage.removeItem('tevra:bundle-reload');
      const saved = savedRoute();
      if (saved) {
        const u = new URL(saved, 'tevra://localhost');
        const q: Record<string, string> = {};
        u.searchParams.forEach((v, k) => (q[k] = v));
        navigate(u.pathname, q, true);
      }
    }
  } catch {
    /* no session storage */
  }
}

async function acknowledgeBundle(): Promise<void> {
  try {
    await bundle.ack(UI_BUILD);
    sessionStorage.removeItem('tevra:bundle-target');
  } catch {
    /* built-in builds answer false or an error; both are normal */
  }
}

export async function startApp(): Promise<void> {
  showWindowAfterFirstFrame();
  restoreRouteAfterReload();
  await subscribeMailEvents().catch((e) => console.error('[ui] subscribe', IpcError.from(e).raw));
  trackForeground();
  await restoreSession();
  if (sessionStatus.value === 'ready') await enterMail();
  else if (sessionStatus.value === 'signin') navigate('/signin', {}, true);
  document.documentElement.dataset.ready = '1';
  // Acknowledge once the first screen is drawn, within the core's watchdog.
  setTimeout(() => void acknowledgeBundle(), 0);
}
