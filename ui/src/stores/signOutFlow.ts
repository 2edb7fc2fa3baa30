// Signing out from the page: open composers are saved while the user's mail still runs, then the
// session ends and the page loads again signed out.
import { signOut } from './session';
import { flushAll } from './compose';

export function signOutKeepingMail(): Promise<void> {
  return signOut({ flush: flushAll });
}

// After the user's mail was removed: the local profile it belonged to is not come back to.
export function signOutAfterForgetting(): Promise<void> {
  return signOut({ flush: flushAll, mailForgotten: true });
}
