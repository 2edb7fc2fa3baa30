// The calendar, notes, time-tracking and agent pages: loaded on first visit, shown beside the
// mail sidebar.
import './workspace.css';
import { useEffect, useState } from 'preact/hooks';
import type { ComponentType } from 'preact';
import { Sidebar } from './Sidebar';
import { SidebarToggle } from '../components/SidebarToggle';
import { t } from '../i18n';
import { toggleTheme, effectiveTheme } from '../stores/theme';
import { isWorkspacePath } from '../keyboard/pageKeys';

type Loader = () => Promise<{ default: ComponentType }>;

const LOADERS: Record<string, Loader> = {
  '/calendar': () => import('./calendar/CalendarPage'),
  '/notes': () => import('./notes/NotesPage'),
  '/time': () => import('./time/TimePage'),
  '/agent': () => import('./agent/AgentPage'),
};

export function isWorkspaceRoute(path: string): boolean {
  return isWorkspacePath(path) && path in LOADERS;
}

const loaded = new Map<string, ComponentType>();

export function WorkspaceHome({ path }: { path: string }) {
  const [, setTick] = useState(0);
  const [failed, setFailed] = useState<string | null>(null);
  const Page = loaded.get(path);
  useEffect(() => {
    if (loaded.has(path)) return;
    let live = true;
    LOADERS[path]().then(
      (m) => {
        loaded.set(path, m.default);
        if (live) setTick((n) => n + 1);
      },
      (e) => live && setFailed(String(e)),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return (
    <div class="mail-home">
      <Sidebar />
      <div class="workspace">
        <header class="topbar page-topbar">
          <SidebarToggle />
          <span class="grow" />
          <button class="icon-button" aria-label={t('action.theme')} title={t('action.theme')} onClick={toggleTheme}>
            {effectiveTheme() === 'dark' ? '☀' : '☾'}
          </button>
        </header>
        <main class="page-main" aria-busy={Page ? undefined : 'true'}>
          {Page ? <Page /> : failed ? <div class="error-bar" role="alert">{failed}</div> : <div class="page-skeleton" aria-label={t('common.loading')} />}
        </main>
      </div>
    </div>
  );
}
