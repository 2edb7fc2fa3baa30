// The time-tracking commands over in-memory tables, as the core keeps them: upserts restamp
// updatedAt, deleting an entry marks it, the others remove their row.
import type { FakeCore } from './fakeCore';
import type { TimeSnapshot } from '../ipc/timeTypes';

export interface FakeTime {
  tables: TimeSnapshot;
  tracking: boolean;
}

export function installFakeTime(core: FakeCore, seed: Partial<TimeSnapshot> = {}): FakeTime {
  const state: FakeTime = {
    tables: { entries: [], categories: [], rules: [], projects: [], focusSessions: [], ...seed },
    tracking: false,
  };
  const now = () => new Date().toISOString();
  function put<K extends keyof TimeSnapshot>(key: K, rec: TimeSnapshot[K][number]) {
    const stored = { ...rec, updatedAt: now() } as TimeSnapshot[K][number];
    const list = state.tables[key] as { id: string }[];
    const at = list.findIndex((r) => r.id === rec.id);
    if (at >= 0) list[at] = stored;
    else list.push(stored);
    return stored;
  }
  const drop = (key: keyof TimeSnapshot, id: string) => {
    (state.tables[key] as { id: string }[]) = (state.tables[key] as { id: string }[]).filter((r) => r.id !== id);
    return null;
  };
  core.handle('tt_list', ({ workspaceId }) => {
    const mine = <T extends { workspaceId: string }>(l: T[]) => l.filter((r) => r.workspaceId === workspaceId).map((r) => ({ ...r }));
    const tb = state.tables;
    return { entries: mine(tb.entries), categories: mine(tb.categories), rules: mine(tb.rules), projects: mine(tb.projects), focusSessions: mine(tb.focusSessions) };
  });
  core.handle('tt_get_tracking_status', () => ({ isTracking: state.tracking }));
  core.handle('tt_start_tracking', () => ((state.tracking = true), null));
  core.handle('tt_stop_tracking', () => ((state.tracking = false), null));
  core.handle('tt_get_active_window', () => null);
  core.handle('tt_upsert_entry', ({ entry }) => put('entries', entry));
  core.handle('tt_upsert_category', ({ category }) => put('categories', category));
  core.handle('tt_upsert_project', ({ project }) => put('projects', project));
  core.handle('tt_upsert_rule', ({ rule }) => put('rules', rule));
  core.handle('tt_upsert_focus_session', ({ session }) => put('focusSessions', session));
  core.handle('tt_delete_entry', ({ entryId }) => {
    const e = state.tables.entries.find((x) => x.id === entryId);
    if (e) e.deletedAt = e.updatedAt = now();
    return null;
  });
  core.handle('tt_delete_category', ({ categoryId }) => drop('categories', categoryId));
  core.handle('tt_delete_project', ({ projectId }) => drop('projects', projectId));
  core.handle('tt_delete_rule', ({ ruleId }) => drop('rules', ruleId));
  return state;
}
