// Client-side routes on the history API. Ids travel in the query, never in the path.
import { signal } from '@preact/signals';

export interface Route {
  path: string;
  query: Record<string, string>;
}

const ROUTE_KEY = 'tevra:route';

function parse(url: string): Route {
  const u = new URL(url, 'tevra://localhost');
  const query: Record<string, string> = {};
  u.searchParams.forEach((v, k) => (query[k] = v));
  let path = u.pathname;
  if (path === '/' || path === '/index.html' || path === '') path = '/';
  return { path, query };
}

export function format(route: Route): string {
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(route.query)) if (v !== '') params.set(k, v);
  const qs = params.toString();
  return qs ? `${route.path}?${qs}` : route.path;
}

export const route = signal<Route>(parse(typeof location !== 'undefined' ? location.href : '/'));

function mirror(r: Route): void {
  try {
    sessionStorage.setItem(ROUTE_KEY, format(r));
  } catch {
    /* storage may be unavailable */
  }
}

export function navigate(path: string, query: Record<string, string> = {}, replace = false): void {
  const next: Route = { path, query };
  const url = format(next);
  if (typeof history !== 'undefined') {
    try {
      if (replace) history.replaceState(null, '', url);
      else history.pushState(null, '', url);
    } catch {
      /* the test DOM may refuse a custom scheme */
    }
  }
  route.value = next;
  mirror(next);
}

// Changes only the query keys given (undefined removes one).
export function setQuery(changes: Record<string, string | undefined>, replace = true): void {
  const query = { ...route.value.query };
  for (const [k, v] of Object.entries(changes)) {
    if (v === undefined) delete query[k];
    else query[k] = v;
  }
  navigate(route.value.path, query, replace);
}

export function savedRoute(): string | null {
  try {
    return sessionStorage.getItem(ROUTE_KEY);
  } catch {
    return null;
  }
}

export function initRouter(): void {
  window.addEventListener('popstate', () => {
    route.value = parse(location.href);
    mirror(route.value);
  });
}

export function isMailRoute(path: string): boolean {
  return path.startsWith('/mail');
}
