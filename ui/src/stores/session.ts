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

export async function useLocalProfile(): Promise<void> {
  const s: AuthSession = { accessToken: 'local', refreshToken: null, user: { id: `local-${newUuid()}`, email: null }, expiresAt: null };
  sessionStatus.value = 'signing';
  try {
    await store.set(AUTH_NS, SESSION_KEY, s);
  } catch (e) {
    sessionError.value = IpcError.from(e).raw;
    sessionStatus.value = 'fatal';
    return;
  }
  await handOver(s);
}

export async function signOut(): Promise<void> {
  try {
    await auth.setCloudSession(null);
  } finally {
    await store.remove(AUTH_NS, SESSION_KEY).catch(() => undefined);
    session.value = null;
    sessionStatus.value = 'signin';
  }
}
