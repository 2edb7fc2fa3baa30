// The keys that walk a menu's items, shared by the page's menus: the arrows move to the next or
// previous item (round the ends), Home and End to the first and last.
export function menuItems(menu: Element | null): HTMLElement[] {
  return [...(menu?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
}

// Moves focus for a walking key and says whether `key` was one.
export function walkMenu(menu: Element | null, key: string): boolean {
  const all = menuItems(menu);
  const at = all.indexOf(document.activeElement as HTMLElement);
  const to = key === 'ArrowDown' ? at + 1 : key === 'ArrowUp' ? at - 1 : key === 'Home' ? 0 : key === 'End' ? all.length - 1 : null;
  if (to === null) return false;
  all[(to + all.length) % all.length]?.focus();
  return true;
}
