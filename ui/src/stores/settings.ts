// Settings the core keeps only in memory or gives no getter for: the page stores them under
// the user's namespace and re-sends them after every hand-over.
import { signal, effect } from '@preact/signals';
import { store } from '../ipc/mail';
import { settings as api } from '../ipc/compose';
import { userNamespace } from './session';
import { themeChoice, type Theme } from './theme';
import type { SettingsItem } from '../ipc/types';

export type Density = 'comfortable' | 'compact';

export interface WindowPrefs {
  confirmBeforeQuit: boolean;
  keepInMenuBar: boolean;
}
export interface ReaderSettings {
  undoSendSeconds: number;
  senderLogos: boolean;
  markReadOnOpen: boolean;
  density: Density;
  theme: Theme;
}

export const UNDO_SEND_CHOICES = [5, 10, 20, 30];
export const DEFAULT_WINDOW: WindowPrefs = { confirmBeforeQuit: false, keepInMenuBar: true };
export const DEFAULT_READER: ReaderSettings = {
  undoSendSeconds: 10, senderLogos: false, markReadOnOpen: true, density: 'comfortable', theme: 'system',
};

export const windowPrefs = signal<WindowPrefs>(DEFAULT_WINDOW);
export const readerPrefs = signal<ReaderSettings>(DEFAULT_READER);
export const classifyItems = signal<SettingsItem[]>([]);
// The name each account's mail goes out under (account id → name); empty: the account's own.
export const senderNames = signal<Record<string, string>>({});

const KEY_WINDOW = 'settings.window';
const KEY_READER = 'settings.reader';
const KEY_ITEMS = 'mail.classifyItems';
const KEY_NAMES = 'mail.senderNames';

function pick<T extends object>(defaults: T, stored: unknown): T {
  const out = { ...defaults };
  if (stored && typeof stored === 'object') {
    for (const k of Object.keys(defaults) as (keyof T)[]) {
      const v = (stored as T)[k];
      if (typeof v === typeof defaults[k]) out[k] = v;
    }
  }
  return out;
}

async function read(key: string): Promise<unknown> {
  try {
    return await store.get(userNamespace(), key);
  } catch {
    return null;
  }
}

export async function loadPageSettings(): Promise<void> {
  const [w, r, items, names] = await Promise.all([read(KEY_WINDOW), read(KEY_READER), read(KEY_ITEMS), read(KEY_NAMES)]);
  windowPrefs.value = pick(DEFAULT_WINDOW, w);
  const reader = pick(DEFAULT_READER, r);
  if (!UNDO_SEND_CHOICES.includes(reader.undoSendSeconds)) reader.undoSendSeconds = DEFAULT_READER.undoSendSeconds;
  readerPrefs.value = reader;
  classifyItems.value = Array.isArray(items) ? (items as SettingsItem[]) : [];
  themeChoice.value = reader.theme;
  const known: Record<string, string> = {};
  if (names && typeof names === 'object') {
    for (const [id, name] of Object.entries(names)) if (typeof name === 'string') known[id] = name;
  }
  senderNames.value = known;
}

export async function setSenderName(accountId: string, name: string): Promise<void> {
  const next = { ...senderNames.value };
  if (name.trim()) next[accountId] = name.trim();
  else delete next[accountId];
  await store.set(userNamespace(), KEY_NAMES, next);
  senderNames.value = next;
}

// The From name of a new draft: the one set in Settings, else the account's own, else none.
export function fromNameFor(account: { id: string; displayName: string } | undefined): string | null {
  if (!account) return null;
  return senderNames.value[account.id] || account.displayName || null;
}

// After a hand-over the core starts from its defaults for what it keeps in memory.
export async function resendPageSettings(): Promise<void> {
  await loadPageSettings();
  const w = windowPrefs.value;
  const r = readerPrefs.value;
  await Promise.all([
    api.setConfirmBeforeQuit(w.confirmBeforeQuit).catch(() => undefined),
    api.setKeepInMenuBar(w.keepInMenuBar).catch(() => undefined),
    api.setReaderPrefs({ undoSendSeconds: r.undoSendSeconds, senderLogos: r.senderLogos }).catch(() => undefined),
    classifyItems.value.length > 0 ? api.setClassifyItems(classifyItems.value).catch(() => undefined) : undefined,
  ]);
}

// Each setter tells the core first and keeps the page copy only when the core took it, so a
// failed control returns to its stored value.
export async function setWindowPref<K extends keyof WindowPrefs>(key: K, value: WindowPrefs[K]): Promise<void> {
  if (key === 'confirmBeforeQuit') await api.setConfirmBeforeQuit(value);
  else await api.setKeepInMenuBar(value);
  windowPrefs.value = { ...windowPrefs.value, [key]: value };
  await store.set(userNamespace(), KEY_WINDOW, windowPrefs.value);
}

export async function setReaderPref<K extends keyof ReaderSettings>(key: K, value: ReaderSettings[K]): Promise<void> {
  const next = { ...readerPrefs.value, [key]: value };
  if (key === 'undoSendSeconds' || key === 'senderLogos') {
    await api.setReaderPrefs({ undoSendSeconds: next.undoSendSeconds, senderLogos: next.senderLogos });
  }
  readerPrefs.value = next;
  if (key === 'theme') themeChoice.value = value as Theme;
  await store.set(userNamespace(), KEY_READER, next);
}

export async function saveClassifyItems(items: SettingsItem[]): Promise<void> {
  const ordered = items.map((it, i) => ({ ...it, position: i }));
  await api.setClassifyItems(ordered);
  classifyItems.value = ordered;
  await store.set(userNamespace(), KEY_ITEMS, ordered);
}

export function applyDensity(): () => void {
  return effect(() => {
    document.documentElement.dataset.density = readerPrefs.value.density;
  });
}
