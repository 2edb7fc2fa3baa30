// Sign-in and the session hand-over: the cached session is handed to the core before any mail
// call; the local profile is the only way in when the build has no cloud address.
import { signal } from '@preact/signals';
import { auth, store } from '../ipc/mail';
import { IpcError } from '../ipc/errors';
import type { AuthSession } from '../ipc/types';

export type SessionStatus = 'starting' | 'signin' | 'signing' | 'ready' | 'fatal';
export type ProfileKind = 'local' | 'cloud';

export const sessionStatus = signal<SessionStatus>('starting');
export const session = signal<AuthSession | null>(null);
export const sessionError = signal<string | null>(null);

// Builds without a Tevra account service have no cloud address compiled in.
export const CLOUD_URL: string = (import.meta.env?.VITE_TEVRA_CLOUD_URL as string | undefined) ?? '';

const AUTH_NS = 'auth';
const SESSION_KEY = 'session-cache';
// The local profile's user id, made once per computer: a sign-out keeps it, so "Use on this
// computer only" comes back to the same user and its mail.
const LOCAL_PROFILE_KEY = 'local-profile';
const LOCAL_PREFIX = 'local-';

export function profileKind(): ProfileKind | null {
  const s = session.value;
  if (!s) return null;
  return s.accessToken === 'local' ? 'local' : 'cloud';
}

export function userNamespace(): string {
  return `u:${session.value?.user.id ?? 'local'}`;
}

function isSession(v: unknown): v is AuthSession {
  if (typeof v !== 'object' || v === null) return false;
  const s = v as AuthSession;
  return typeof s.accessToken === 'string' && typeof s.user === 'object' && s.user !== null && typeof s.user.id === 'string';
}

function newUuid(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Hands the session to the core; the user's mail engine starts with it.
export async function handOver(s: AuthSession): Promise<void> {
  sessionStatus.value = 'signing';
  sessionError.value = null;
  try {
    await auth.setCloudSession(s);
    session.value = s;
    sessionStatus.value = 'ready';
  } catch (e) {
    const err = IpcError.from(e);
    session.value = null;
    if (err.raw === 'Not authenticated' || err.code === 'not_signed_in') {
      sessionStatus.value = 'signin';
    } else {
      sessionError.value = err.raw;
      sessionStatus.value = 'fatal';
    }
  }
}

// Reads the cached session: present → hand-over; absent → the sign-in screen.
export async function restoreSession(): Promise<void> {
  let cached: unknown = null;
  try {
    cached = await store.get(AUTH_NS, SESSION_KEY);
  } catch (e) {
    console.error('[ui] session cache unreadable', IpcError.from(e).raw);
  }
  if (isSession(cached)) {
    await handOver(cached);
  } else {
    sessionStatus.value = 'signin';
  }
}

function localSession(id: string): AuthSession {
  return { accessToken: 'local', refreshToken: null, user: { id, email: null }, expiresAt: null };
}

// The computer's local profile id, made and kept the first time it is asked for.
async function localProfileId(): Promise<string> {
  const kept = await store.get<unknown>(AUTH_NS, LOCAL_PROFILE_KEY);
  if (typeof kept === 'string' && kept.startsWith(LOCAL_PREFIX) && kept.length > LOCAL_PREFIX.length) return kept;
  const id = `${LOCAL_PREFIX}${newUuid()}`;
  await store.set(AUTH_NS, LOCAL_PROFILE_KEY, id);
  return id;
}

export async function useLocalProfile(): Promise<void> {
  sessionStatus.value = 'signing';
  let s: AuthSession;
  try {
    s = localSession(await localProfileId());
    await store.set(AUTH_NS, SESSION_KEY, s);
  } catch (e) {
    sessionError.value = IpcError.from(e).raw;
    sessionStatus.value = 'fatal';
    return;
  }
  await handOver(s);
}

// What the page does once signed out: loads itself again, so nothing of the user stays in memory.
export const afterSignOut = { reload: () => window.location.reload() };

export interface SignOutOptions {
  // Saves what the page holds unsaved (open composers) while the user's mail still runs.
  flush?: () => Promise<unknown>;
  // The user's mail was just removed: a later local sign-in starts a new, empty profile (the
  // removed one's mail stays off until the program restarts).
  mailForgotten?: boolean;
}

// Signs out and keeps everything on this computer: the mail, the accounts' passwords in the
// keyring and the page's stored settings stay for the next sign-in of the same user. The core
// stops this user's mail.
export async function signOut(opts: SignOutOptions = {}): Promise<void> {
  const was = session.value;
  if (opts.flush) await opts.flush().catch(() => undefined);
  try {
    if (opts.mailForgotten) {
      const kept = await store.get<unknown>(AUTH_NS, LOCAL_PROFILE_KEY).catch(() => null);
      if (was && kept === was.user.id) await store.remove(AUTH_NS, LOCAL_PROFILE_KEY).catch(() => undefined);
    } else if (was && was.accessToken === 'local' && was.user.id.startsWith(LOCAL_PREFIX)) {
      // A profile from before the local id was kept: remember it now, or its mail would be stranded.
      const kept = await store.get<unknown>(AUTH_NS, LOCAL_PROFILE_KEY).catch(() => null);
      if (typeof kept !== 'string') await store.set(AUTH_NS, LOCAL_PROFILE_KEY, was.user.id).catch(() => undefined);
    }
    await auth.setCloudSession(null);
  } finally {
    await store.remove(AUTH_NS, SESSION_KEY).catch(() => undefined);
    session.value = null;
    sessionStatus.value = 'signin';
    afterSignOut.reload();
  }
}
