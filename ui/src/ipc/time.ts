// Time-tracking commands, thin over `call`.
import { call } from './commands';
import type { TimeSnapshot, TimeEntryRecord, TimeCategory, TimeProject, CategoryRule, FocusSession } from './timeTypes';

export type * from './timeTypes';

export const tt = {
  list: (workspaceId: string) => call('tt_list', { workspaceId }),
  status: () => call('tt_get_tracking_status', {}),
  start: (workspaceId: string) => call('tt_start_tracking', { workspaceId }),
  stop: () => call('tt_stop_tracking', {}),
  activeWindow: () => call('tt_get_active_window', {}),
  upsertEntry: (entry: TimeEntryRecord) => call('tt_upsert_entry', { entry }),
  deleteEntry: (entryId: string) => call('tt_delete_entry', { entryId }),
  upsertCategory: (category: TimeCategory) => call('tt_upsert_category', { category }),
  deleteCategory: (categoryId: string) => call('tt_delete_category', { categoryId }),
  upsertProject: (project: TimeProject) => call('tt_upsert_project', { project }),
  deleteProject: (projectId: string) => call('tt_delete_project', { projectId }),
  upsertRule: (rule: CategoryRule) => call('tt_upsert_rule', { rule }),
  deleteRule: (ruleId: string) => call('tt_delete_rule', { ruleId }),
  upsertFocus: (session: FocusSession) => call('tt_upsert_focus_session', { session }),
};
