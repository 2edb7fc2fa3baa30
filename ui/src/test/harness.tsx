import { expect } from 'vitest';
// Renders the whole page over a fresh fake core, signed in, on the unified inbox.
import { render, waitFor, cleanup } from '@testing-library/preact';
import { App } from '../screens/App';
import { createFakeCore, type FakeCore } from './fakeCore';
import { resetMailEventsForTest } from '../ipc/events';
import { wireMailEvents } from '../stores/mailEvents';
import { mailActions, installKeyboard } from '../keyboard/bindings';
import { startApp, mailStart } from '../stores/app';
import { sessionStatus, session } from '../stores/session';
import { navigate } from '../stores/router';
import { resetList } from '../stores/threadList';
import { closeThread } from '../stores/thread';
import { clearToasts } from '../stores/toasts';
import { resetHistoryForTest } from '../stores/history';
import { recent, failedOps, failedOpsError, failedPanelOpen } from '../stores/ops';
import { keepRecentPerUser } from '../stores/recentActions';
import { accounts } from '../stores/accounts';
import { mirrorBadge } from '../stores/counts';
import { resetFocusForTest } from '../keyboard/focus';
import { resetOpenComposersForTest } from '../stores/openComposers';
import { signOutQuestion, signingOut } from '../stores/signOutFlow';
import type { ThreadRow } from '../ipc/types';

const LOCAL = { accessToken: 'local', refreshToken: null, user: { id: 'local-test', email: null }, expiresAt: null };

export interface Page {
  core: FakeCore;
  container: Element;
  stop: () => void;
}

export interface PageOptions {
  rows?: ThreadRow[];
  signedIn?: boolean;
  accounts?: boolean;
  // Changes the core's answers before the page starts.
  setup?: (core: FakeCore) => void;
  // Starts as a reload of the window does: session storage is kept.
  reload?: boolean;
}

export async function openPage(opts: PageOptions = {}): Promise<Page> {
  cleanup();
  resetFocusForTest();
  resetOpenComposersForTest(opts.reload);
  resetMailEventsForTest();
  resetList();
  closeThread();
  clearToasts();
  resetHistoryForTest();
  recent.value = [];
  failedOps.value = [];
  failedOpsError.value = null;
  failedPanelOpen.value = false;
  signOutQuestion.value = null;
  signingOut.value = false;
  accounts.value = [];
  sessionStatus.value = 'starting';
  session.value = null;
  mailStart.value = 'idle';
  navigate('/', {}, true);
  const core = createFakeCore({ rows: opts.rows, session: opts.signedIn === false ? undefined : LOCAL, accounts: opts.accounts });
  opts.setup?.(core);
  const unwire = wireMailEvents();
  const unbadge = mirrorBadge();
  const unrecent = keepRecentPerUser();
  mailActions();
  const unkeys = installKeyboard();
  const { container } = render(<App />);
  await startApp();
  if (opts.signedIn !== false && opts.accounts !== false) {
    // The first rows, or the list's empty state when the core holds none.
    await waitFor(() => expect(container.querySelector('[role="option"], .list-pane .empty')).not.toBeNull());
  }
  return {
    core,
    container,
    stop: () => {
      unwire();
      unbadge();
      unrecent();
      unkeys();
      cleanup();
      // Unmounting a dialog asks for focus once more.
      resetFocusForTest();
    },
  };
}

export function key(k: string, init: KeyboardEventInit = {}, target: EventTarget = document.body): void {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
}

export function rowIds(container: Element): string[] {
  return [...container.querySelectorAll('[role="option"][data-thread-id]')].map((e) => e.getAttribute('data-thread-id')!);
}
