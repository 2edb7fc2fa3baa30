// Notes commands, thin over `call`.
import { call } from './commands';

export const notes = {
  list: (workspaceId: string) => call('notes_list', { workspaceId }),
  docState: (workspaceId: string, noteId: string) => call('notes_get_doc_state', { workspaceId, noteId }),
  importLegacy: (notesList: unknown[]) => call('migration_import_legacy', { payload: { notes: notesList } }),
};
