// Time tracking: the workspace's records, the tracking switch, the live window and focus sessions.
import { signal, computed } from '@preact/signals';
import { tt, type TimeSnapshot, type TimeEntryRecord, type TimeCategory, type TimeProject, type CategoryRule, type FocusSession } from '../ipc/time';
import { IpcError, humanize } from '../ipc/errors';
import { TIME_ERRORS } from '../i18n/pageErrors';
import type { ActiveWindow } from '../ipc/types';
import { currentWorkspace, userId } from './workspace';
import { stamps } from '../lib/time/entries';
import { showToast } from './toasts';
import { t } from '../i18n';

const EMPTY: TimeSnapshot = { entries: [], categories: [], rules: [], projects: [], focusSessions: [] };

export const timeData = signal<TimeSnapshot>(EMPTY);
export const timeLoading = signal(true);
export const timeError = signal<IpcError | null>(null);
export const tracking = signal<boolean | null>(null);
export const activeWindow = signal<ActiveWindow | null | undefined>(undefined);
export const workspaceId = signal<string>('');

export const activeFocus = computed<FocusSession | null>(() => {
  const live = timeData.value.focusSessions.filter((f) => f.isActive && !f.deletedAt);
  return live.sort((a, b) => b.startTime.localeCompare(a.startTime))[0] ?? null;
});

export async function loadTime(): Promise<void> {
  timeLoading.value = true;
  try {
    workspaceId.value = await currentWorkspace();
    timeData.value = await tt.list(workspaceId.value);
    timeError.value = null;
  } catch (e) {
    timeError.value = IpcError.from(e);
  } finally {
    timeLoading.value = false;
  }
}

export async function readStatus(): Promise<void> {
  try {
    tracking.value = (await tt.status()).isTracking;
  } catch {
    tracking.value = null;
  }
}

export async function readActiveWindow(): Promise<void> {
  try {
    activeWindow.value = await tt.activeWindow();
  } catch {
    activeWindow.value = null;
  }
}

export async function setTracking(on: boolean): Promise<void> {
  try {
    if (on) await tt.start(workspaceId.value || (await currentWorkspace()));
    else await tt.stop();
    tracking.value = on;
  } catch (e) {
    toastError(e);
  }
  await readStatus();
}

function toastError(e: unknown): void {
  const h = humanize(e, TIME_ERRORS);
  showToast({ kind: 'error', text: h.text, detail: h.raw });
}

function replace<K extends keyof TimeSnapshot>(key: K, rec: TimeSnapshot[K][number]): void {
  const list = timeData.value[key] as { id: string }[];
  const at = list.findIndex((r) => r.id === rec.id);
  const next = at >= 0 ? list.map((r, i) => (i === at ? rec : r)) : [...list, rec];
  timeData.value = { ...timeData.value, [key]: next };
}

function without<K extends keyof TimeSnapshot>(key: K, id: string): void {
  timeData.value = { ...timeData.value, [key]: (timeData.value[key] as { id: string }[]).filter((r) => r.id !== id) };
}

export function newBase(now = Date.now()) {
  return stamps(userId(), workspaceId.value, now);
}

export async function saveEntry(entry: TimeEntryRecord): Promise<boolean> {
  try {
    replace('entries', await tt.upsertEntry(entry));
    return true;
  } catch (e) {
    toastError(e);
    return false;
  }
}

// Deleting marks the entry; Undo writes it back live.
export async function deleteEntry(entry: TimeEntryRecord): Promise<void> {
  replace('entries', { ...entry, deletedAt: new Date().toISOString() });
  try {
    await tt.deleteEntry(entry.id);
  } catch (e) {
    replace('entries', entry);
    toastError(e);
    return;
  }
  showToast({
    kind: 'info',
    text: t('time.deleted'),
    action: { label: t('common.undo'), run: () => void saveEntry({ ...entry, deletedAt: null }) },
  });
}

export async function saveCategory(c: TimeCategory): Promise<void> {
  try {
    replace('categories', await tt.upsertCategory(c));
  } catch (e) {
    toastError(e);
  }
}
export async function removeCategory(id: string): Promise<void> {
  try {
    await tt.deleteCategory(id);
    without('categories', id);
  } catch (e) {
    toastError(e);
  }
}
export async function saveProject(p: TimeProject): Promise<void> {
  try {
    replace('projects', await tt.upsertProject(p));
  } catch (e) {
    toastError(e);
  }
}
export async function removeProject(id: string): Promise<void> {
  try {
    await tt.deleteProject(id);
    without('projects', id);
  } catch (e) {
    toastError(e);
  }
}
export async function saveRule(r: CategoryRule): Promise<boolean> {
  try {
    replace('rules', await tt.upsertRule(r));
    return true;
  } catch (e) {
    toastError(e);
    return false;
  }
}
export async function removeRule(id: string): Promise<void> {
  try {
    await tt.deleteRule(id);
    without('rules', id);
  } catch (e) {
    toastError(e);
  }
}

export async function startFocus(label: string, targetMinutes: number, categoryId: string | null, now = Date.now()): Promise<void> {
  const session: FocusSession = {
    ...newBase(now),
    startTime: new Date(now).toISOString(),
    endTime: null,
    targetMinutes,
    categoryId,
    label,
    isActive: true,
  };
  try {
    replace('focusSessions', await tt.upsertFocus(session));
  } catch (e) {
    toastError(e);
  }
}

export async function endFocus(session: FocusSession, now = Date.now()): Promise<void> {
  try {
    replace('focusSessions', await tt.upsertFocus({ ...session, isActive: false, endTime: new Date(now).toISOString() }));
  } catch (e) {
    toastError(e);
  }
}

export function resetTimeForTest(): void {
  timeData.value = EMPTY;
  timeLoading.value = true;
  timeError.value = null;
  tracking.value = null;
  activeWindow.value = undefined;
  workspaceId.value = '';
}
