// Light/dark: follows the system unless overridden for this page's life.
import { signal, effect } from '@preact/signals';

export type Theme = 'system' | 'light' | 'dark';
export const themeChoice = signal<Theme>('system');

const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
export const systemDark = signal<boolean>(media?.matches ?? false);
media?.addEventListener?.('change', (e) => (systemDark.value = e.matches));

export function effectiveTheme(): 'light' | 'dark' {
  return themeChoice.value === 'system' ? (systemDark.value ? 'dark' : 'light') : themeChoice.value;
}

export function applyTheme(): () => void {
  return effect(() => {
    document.documentElement.dataset.theme = effectiveTheme();
  });
}

export function toggleTheme(): void {
  themeChoice.value = effectiveTheme() === 'dark' ? 'light' : 'dark';
}
