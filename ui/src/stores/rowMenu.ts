// The menu a right-click opens on a conversation row: its actions are the keys' own, run on the
// row (or on the selection the row belongs to).
import { signal } from '@preact/signals';
import { runAction } from '../keyboard/actions';
import * as list from './threadList';

export interface RowMenuState {
  threadId: string;
  x: number;
  y: number;
}

export const rowMenu = signal<RowMenuState | null>(null);

export function openRowMenu(threadId: string, x: number, y: number): void {
  rowMenu.value = { threadId, x, y };
}

export function closeRowMenu(): void {
  rowMenu.value = null;
}

// A row outside the selection is acted on alone, as a click on it would choose it.
export function runOnRow(threadId: string, actionId: string): void {
  closeRowMenu();
  if (!list.selected.value.has(threadId)) list.selected.value = new Set();
  list.focusId.value = threadId;
  runAction(actionId);
}
