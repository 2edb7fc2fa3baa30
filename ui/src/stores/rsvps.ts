// The answers the user gave to invitations. The core reads an invitation from the organizer's
// message, which never changes when the user replies, so the page keeps its own record of each
// answer (in the user's local store) and shows it until the stored invitation says the same.
import { signal } from '@preact/signals';
import { mail, store, type MessageRef } from '../ipc/mail';
import { compose } from '../ipc/compose';
import { userNamespace } from './session';
import type { QueuedSend, RsvpAnswer } from '../ipc/types';

export interface RsvpRecord {
  answer: RsvpAnswer;
  // The answer shown before this one, back on screen when this reply is taken back.
  previous: RsvpAnswer | null;
}

const KEY = 'mail.rsvpAnswers';
const ANSWERS: readonly RsvpAnswer[] = ['accept', 'maybe', 'decline'];
const BY_STATUS: Record<string, RsvpAnswer> = { ACCEPTED: 'accept', TENTATIVE: 'maybe', DECLINED: 'decline' };

export const rsvps = signal<Readonly<Record<string, RsvpRecord>>>({});
let loadedFor: string | null = null;
let loading: Promise<void> | null = null;

export function rsvpKey(threadId: string, m: MessageRef): string {
  return `${threadId}/${m.id}`;
}

export function answerOfStatus(status: string | null): RsvpAnswer | null {
  return status ? BY_STATUS[status.toUpperCase()] ?? null : null;
}

function readRecords(stored: unknown): Record<string, RsvpRecord> {
  const out: Record<string, RsvpRecord> = {};
  if (!stored || typeof stored !== 'object') return out;
  for (const [k, v] of Object.entries(stored as Record<string, unknown>)) {
    const r = v as Partial<RsvpRecord> | null;
    if (!r || !ANSWERS.includes(r.answer as RsvpAnswer)) continue;
    out[k] = { answer: r.answer as RsvpAnswer, previous: ANSWERS.includes(r.previous as RsvpAnswer) ? (r.previous as RsvpAnswer) : null };
  }
  return out;
}

// Once per signed-in user; a store that can't be read leaves no records.
export function loadRsvps(): Promise<void> {
  const ns = userNamespace();
  if (loadedFor === ns && loading) return loading;
  loadedFor = ns;
  loading = store.get<unknown>(ns, KEY).then(
    (v) => {
      if (loadedFor === ns) rsvps.value = readRecords(v);
    },
    () => {
      if (loadedFor === ns) rsvps.value = {};
    },
  );
  return loading;
}

async function save(next: Record<string, RsvpRecord>): Promise<void> {
  rsvps.value = next;
  await store.set(userNamespace(), KEY, next).catch(() => undefined);
}

// The answer on screen: the page's record while it has one, else the stored invitation's.
export function shownAnswer(key: string, myStatus: string | null): RsvpAnswer | null {
  return rsvps.value[key]?.answer ?? answerOfStatus(myStatus);
}

// Drops a record the stored invitation has caught up with.
export async function settleRsvp(key: string, myStatus: string | null): Promise<void> {
  const r = rsvps.value[key];
  if (!r || answerOfStatus(myStatus) !== r.answer) return;
  const next = { ...rsvps.value };
  delete next[key];
  await save(next);
}

// Queues the reply and records the answer; the record goes back to the earlier answer when the
// reply is taken back before it leaves.
export async function answerInvite(threadId: string, m: MessageRef, answer: RsvpAnswer, myStatus: string | null): Promise<QueuedSend> {
  const key = rsvpKey(threadId, m);
  const before = shownAnswer(key, myStatus);
  const queued = await mail.rsvp(threadId, m, answer);
  await save({ ...rsvps.value, [key]: { answer, previous: before } });
  return queued;
}

export async function takeBackRsvp(key: string, answer: RsvpAnswer, outboxId: string): Promise<boolean> {
  const undone = await mail.undoSend(outboxId);
  if (undone.draftId === null) return false;
  // The reply stays a draft; it is no one's answer any more.
  await compose.discardDraft(undone.draftId).catch(() => undefined);
  const r = rsvps.value[key];
  if (!r || r.answer !== answer) return true;
  const next = { ...rsvps.value };
  if (r.previous) next[key] = { answer: r.previous, previous: null };
  else delete next[key];
  await save(next);
  return true;
}

export function resetRsvpsForTest(): void {
  loadedFor = null;
  loading = null;
  rsvps.value = {};
}
