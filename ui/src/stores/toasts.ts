// Toasts: short status lines with at most one action; error toasts carry the raw text for Details.
// One shows at a time, the newest: a pile of them would cover the list.
import { signal } from '@preact/signals';

export interface Toast {
  id: number;
  text: string;
  kind: 'info' | 'error';
  action?: { label: string; run: () => void };
  detail?: string;
  untilMs: number;
}

export const toasts = signal<Toast[]>([]);
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

export function showToast(t: Omit<Toast, 'id' | 'untilMs'> & { untilMs?: number }): number {
  const id = nextId++;
  const untilMs = t.untilMs ?? Date.now() + (t.kind === 'error' ? 8000 : 5000);
  for (const old of toasts.value) dismissToast(old.id);
  toasts.value = [{ ...t, id, untilMs }];
  const wait = Math.max(1000, untilMs - Date.now());
  timers.set(id, setTimeout(() => dismissToast(id), wait));
  return id;
}

export function dismissToast(id: number): void {
  const timer = timers.get(id);
  if (timer) clearTimeout(timer);
  timers.delete(id);
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function clearToasts(): void {
  for (const id of [...timers.keys()]) dismissToast(id);
  toasts.value = [];
}
