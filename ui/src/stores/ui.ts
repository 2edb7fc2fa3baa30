// Transient page state: which picker is open and for which conversations.
import { signal } from '@preact/signals';
import type { MessageRef } from '../ipc/mail';

export const snoozeFor = signal<string[] | null>(null);
export const followUpFor = signal<string | null>(null);
export const messageFocus = signal(0);
export const moveFor = signal<string[] | null>(null);
// The conversation the reader shows while it is on screen: replies to it are written below it,
// not in the dock over it.
export const replyHost = signal<string | null>(null);
// The reader toolbar's menu of rarer actions.
export const moreOpen = signal(false);
export const sourceOf = signal<{ threadId: string; message: MessageRef } | null>(null);
// The sidebar drawn over the page in a narrow window (it is always shown in a wide one).
export const sidebarOpen = signal(false);
