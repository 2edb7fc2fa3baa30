// Signing out from the page: open composers are saved while the user's mail still runs, then the
// session ends and the page loads again signed out. Every way to sign out (Settings, the palette)
// goes through requestSignOut, so each asks the same question when the Outbox holds unsent mail.
import { signal } from '@preact/signals';
import { signOut } from './session';
import { flushAll } from './compose';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { showToast } from './toasts';

// The unsent messages a sign-out waiting for the user's answer would leave queued; null: no question.
export const signOutQuestion = signal<number | null>(null);
// Between the request and the page loading again (or the question being asked).
export const signingOut = signal(false);

// Messages in the outbox not yet delivered; 0 when the outbox can't be read (nothing is lost by
// going on: the question is only asked so the user isn't surprised).
export async function unsentCount(): Promise<number> {
  try {
    return (await mail.listOutbox()).filter((o) => o.state !== 'sent').length;
  } catch {
    return 0;
  }
}

export function signOutKeepingMail(): Promise<void> {
  return signOut({ flush: flushAll });
}

// Signs out at once when nothing waits in the Outbox; else asks first (signOutQuestion).
export async function requestSignOut(): Promise<void> {
  if (signingOut.value || signOutQuestion.value !== null) return;
  signingOut.value = true;
  const n = await unsentCount();
  if (n > 0) {
    signingOut.value = false;
    signOutQuestion.value = n;
    return;
  }
  await leave();
}

// The answer to the question: sign out (the messages stay queued for the next sign-in) or stay.
export async function answerSignOut(go: boolean): Promise<void> {
  signOutQuestion.value = null;
  if (!go) return;
  signingOut.value = true;
  await leave();
}

async function leave(): Promise<void> {
  try {
    await signOutKeepingMail();
  } catch (e) {
    const h = humanize(e);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  } finally {
    signingOut.value = false;
  }
}

// What the screen after a sign-out says of it, carried over the page's reload.
export interface SignOutNote {
  removed: number;
}

const NOTE_KEY = 'tevra:signed-out';
export const signOutNote = signal<SignOutNote | null>(null);

// After the user's mail was removed: the local profile it belonged to is not come back to, and the
// sign-in screen that follows says how much was removed.
export function signOutAfterForgetting(removed: number): Promise<void> {
  try {
    sessionStorage.setItem(NOTE_KEY, JSON.stringify({ removed }));
  } catch {
    /* storage off: the sign-out goes on without the words */
  }
  return signOut({ flush: flushAll, mailForgotten: true });
}

// Called once as the page starts: the note left by the sign-out that loaded it, shown once.
export function readSignOutNote(): void {
  let note: SignOutNote | null = null;
  try {
    const raw = sessionStorage.getItem(NOTE_KEY);
    sessionStorage.removeItem(NOTE_KEY);
    const v = raw ? (JSON.parse(raw) as Partial<SignOutNote>) : null;
    if (v && typeof v.removed === 'number' && Number.isFinite(v.removed)) note = { removed: v.removed };
  } catch {
    /* unreadable: nothing to say */
  }
  signOutNote.value = note;
}
