// The browser dev mode's answers for the calendar, notes, time and agent pages: a few records
// so each page has something to show. Component tests install their own per test.
import type { FakeCore } from './fakeCore';
import { installFakeTime } from './fakeTime';

export function installFakePages(core: FakeCore): void {
  installFakeTime(core);
  const stamp = new Date().toISOString();
  core.handle('notes_list', ({ workspaceId }) => [
    { id: 'n1', workspaceId, ownerId: workspaceId, parentId: null, title: 'Welcome', icon: null, kind: 'page', tags: [],
      isPinned: true, position: 'a0', isArchived: false, createdAt: stamp, updatedAt: stamp, deletedAt: null },
  ]);
  core.handle('notes_get_doc_state', () => ({ snapshotB64: '', lastCompactedUpdateId: 0, updates: [] }));
  core.handle('di_runner_device', () => 'dev-browser');
  core.handle('di_runner_check', () => {
    throw "Claude Code isn't installed on this computer.";
  });
  core.handle('di_runner_has_key', () => false);
  core.handle('di_runner_folder', () => null);
  core.handle('calendar_ics_save_feed', () => 'dev-feed');
  core.handle('calendar_ics_fetch', () => ({ ics: 'BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n' }));
}
