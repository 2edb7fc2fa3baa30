// On the calendar, notes, time and agent pages the mail list is not on screen, so its keys
// (e, #, j, …) must not act on it unseen: only navigation and app-wide actions run there.
export const WORKSPACE_PATHS = ['/calendar', '/notes', '/time', '/agent'] as const;

const APP_WIDE = new Set(['palette', 'help', 'back', 'fullscreen', 'theme', 'syncNow']);

export function isWorkspacePath(path: string): boolean {
  return (WORKSPACE_PATHS as readonly string[]).includes(path);
}

export function actionAllowedOn(path: string, id: string): boolean {
  return !isWorkspacePath(path) || id.startsWith('go') || APP_WIDE.has(id);
}
