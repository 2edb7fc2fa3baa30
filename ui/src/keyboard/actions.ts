// Every action the keyboard and the palette reach, by id.
import { signal } from '@preact/signals';
import type { TextKey } from '../i18n';

export interface Action {
  id: string;
  label: TextKey;
  run: () => void;
  // Shown in the palette only when true.
  available?: () => boolean;
}

export const actions = new Map<string, Action>();
export const paletteOpen = signal(false);
export const helpOpen = signal(false);

export function registerActions(list: Action[]): void {
  for (const a of list) actions.set(a.id, a);
}

export function runAction(id: string): boolean {
  const a = actions.get(id);
  if (!a || (a.available && !a.available())) return false;
  a.run();
  return true;
}
