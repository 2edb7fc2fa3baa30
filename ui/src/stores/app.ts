// The start sequence of every page load, and the hand-over's aftermath (accounts → screen).
import { signal, effect } from '@preact/signals';
import { plugin } from '../ipc/bridge';
import { mail } from '../ipc/mail';
import { resendPageSettings } from './settings';
import { readReloadFlag, watchStartErrors, acknowledge, scheduleChecks, UI_BUILD } from './bundle';
import { subscribeMailEvents } from '../ipc/events';
import { IpcError } from '../ipc/errors';
import { restoreSession, sessionStatus, handOver, session } from './session';
import { loadAccounts } from './accounts';
import { fillAllHistory } from './history';
import { loadCounts } from './counts';
import { loadFailedOps, rereadFailedIfUnread } from './ops';
import { restoreRecent } from './recentActions';
import { navigate, route } from './router';
import * as list from './threadList';
import { unsnoozeDue } from './snooze';
import { isWorkspacePath } from '../keyboard/pageKeys';
import { resumeComposers } from './openComposers';
import { readSignOutNote } from './signOutFlow';

export type MailStart = 'idle' | 'loading' | 'ready' | 'not_started' | 'failed';
export const mailStart = signal<MailStart>('idle');
export const mailStartError = signal<string | null>(null);

export { UI_BUILD };

// Screens a signed-in user can be on by address. Any other one lands in the inbox; these stay,
// so a reload after a bundle apply comes back where it was.
function signedInScreen(path: string): boolean {
  return path.startsWith('/mail') || path.startsWith('/settings') || isWorkspacePath(path);
}

let snoozeTimer: ReturnType<typeof setInterval> | null = null;

export function showWindowAfterFirstFrame(): void {
  // Not in requestAnimationFrame alone: a hidden webview draws no frames.
  setTimeout(() => void plugin('window|show'), 0);
}

function trackForeground(): void {
  const send = () => void mail.setForeground(document.hasFocus()).catch(() => undefined);
  send();
  window.addEventListener('focus', send);
  window.addEventListener('blur', send);
}

function everyMinute(): void {
  if (snoozeTimer) return;
  snoozeTimer = setInterval(() => {
    list.nowMs.value = Date.now();
    void unsnoozeDue();
    if (list.view.value?.kind === 'followups') void list.reread();
    rereadFailedIfUnread();
  }, 60_000);
}

// After a hand-over: which screen the user lands on.
export async function enterMail(): Promise<void> {
  mailStart.value = 'loading';
  mailStartError.value = null;
  try {
    const accs = await loadAccounts();
    fillAllHistory(accs);
    void restoreRecent(accs.map((a) => a.id));
    void loadCounts().catch(() => undefined);
    void loadFailedOps();
    void resendPageSettings();
    scheduleChecks();
    mailStart.value = 'ready';
    const here = route.value.path;
    if (accs.length === 0) {
      navigate('/connect', {}, true);
    } else if (!signedInScreen(here)) {
      navigate('/mail/u/inbox', {}, true);
    }
    void unsnoozeDue();
    everyMinute();
    void resumeComposers();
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

// The first list a signed-in user sees, or nothing to wait for.
function firstScreen(): Promise<void> {
  if (mailStart.value !== 'ready' || !route.value.path.startsWith('/mail') || route.value.path === '/mail/drafts') {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const stop = effect(() => {
      if (list.status.value === 'ready' || list.status.value === 'error') {
        resolve();
        setTimeout(() => stop(), 0);
      }
    });
  });
}

export async function startApp(): Promise<void> {
  showWindowAfterFirstFrame();
  const stopWatching = watchStartErrors();
  readReloadFlag();
  readSignOutNote();
  await subscribeMailEvents().catch((e) => console.error('[ui] subscribe', IpcError.from(e).raw));
  trackForeground();
  await restoreSession();
  if (sessionStatus.value === 'ready') await enterMail();
  else if (sessionStatus.value === 'signin') navigate('/signin', {}, true);
  document.documentElement.dataset.ready = '1';
  // Acknowledge once the first screen is drawn, within the core's watchdog.
  void acknowledge(firstScreen(), stopWatching);
}
