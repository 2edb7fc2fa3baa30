// Sender pictures from the core: asked once per address for the page's life, a few at a time,
// and only while the user lets Tevra fetch sender logos. Until an answer arrives (and whenever
// logos are off) the reader draws the page's own initials.
import { signal } from '@preact/signals';
import { mail } from '../ipc/mail';
import type { Avatar } from '../ipc/types';

export const MAX_AVATARS_IN_FLIGHT = 4;

// The core's answer per address (lower-cased).
export const avatars = signal<ReadonlyMap<string, Avatar>>(new Map());

const asked = new Set<string>();
const waiting: { key: string; email: string; name: string }[] = [];
let inFlight = 0;
let generation = 0;

function pump(): void {
  while (inFlight < MAX_AVATARS_IN_FLIGHT && waiting.length > 0) {
    const next = waiting.shift()!;
    const gen = generation;
    inFlight++;
    mail.avatar(next.email, next.name || undefined).then(
      (a) => {
        if (gen !== generation) return;
        const m = new Map(avatars.value);
        m.set(next.key, a);
        avatars.value = m;
      },
      // A refused ask (mail not running yet) may be asked again by the next reader that shows it.
      () => asked.delete(next.key),
    ).finally(() => {
      if (gen !== generation) return;
      inFlight--;
      pump();
    });
  }
}

export function requestAvatar(email: string, name: string): void {
  const key = email.trim().toLowerCase();
  if (!key || asked.has(key)) return;
  asked.add(key);
  waiting.push({ key, email: email.trim(), name: name.trim() });
  pump();
}

export function avatarFor(email: string): Avatar | undefined {
  return avatars.value.get(email.trim().toLowerCase());
}

export function resetAvatarsForTest(): void {
  generation++;
  asked.clear();
  waiting.length = 0;
  inFlight = 0;
  avatars.value = new Map();
}
