// Draft, outbox and staging commands on top of the fake core, kept as small in-memory tables.
import type { FakeCore } from './fakeCore';
import type { Correspondent, DraftRecord, OutboxItem } from '../ipc/types';

export interface ComposeTables {
  drafts: Map<string, DraftRecord>;
  outbox: Map<string, OutboxItem>;
  staged: Map<string, number>;
  people: Correspondent[];
  sizeLimit: number;
  clock: () => number;
}

export function addComposeCommands(core: FakeCore, clock: () => number = () => Date.now()): ComposeTables {
  const tables: ComposeTables = {
    drafts: new Map(), outbox: new Map(), staged: new Map(), sizeLimit: 26_214_400, clock,
    people: [
      { name: 'Grace Hopper', email: 'grace@navy.example', count: 9 },
      { name: 'Greta Garbo', email: 'greta@film.example', count: 2 },
      { name: '', email: 'gr@plain.example', count: 1 },
    ],
  };
  let seq = 0;
  const queued = (id: string) => [...tables.outbox.values()].some((o) => o.draftId === id);
  core.handle('mail_save_draft', ({ input }) => {
    const id = input.draftId ?? `draft-${++seq}`;
    const before = tables.drafts.get(id);
    if (before && before.accountId !== input.accountId && queued(id)) throw 'mail store: draft_is_sending';
    tables.drafts.set(id, {
      id, accountId: input.accountId, threadId: input.threadId ?? null,
      doc: { ...input.doc, messageId: input.doc.messageId || before?.doc.messageId || `<${id}@x>` },
      updatedAtMs: Math.max(clock(), (before?.updatedAtMs ?? 0) + 1), serverUid: null, queued: false,
    });
    return { draftId: id };
  });
  core.handle('mail_get_draft', ({ draftId }) => {
    const d = tables.drafts.get(draftId);
    return d ? { ...d, queued: queued(draftId) } : null;
  });
  core.handle('mail_list_drafts', () => [...tables.drafts.values()].map((d) => ({ ...d, queued: queued(d.id) })));
  core.handle('mail_discard_draft', ({ draftId }) => {
    if (queued(draftId)) throw 'mail store: draft_is_sending';
    tables.drafts.delete(draftId);
    return null;
  });
  core.handle('mail_stage_attachment_bytes', ({ bytes }) => {
    if (bytes.length > 52_428_800) throw 'attachment_too_large';
    const id = `00000000-0000-4000-8000-${String(++seq).padStart(12, '0')}`;
    tables.staged.set(id, bytes.length);
    return id;
  });
  core.handle('mail_unstage_attachment', ({ id }) => {
    if (!tables.staged.delete(id)) throw 'invalid_attachment';
    return null;
  });
  core.handle('mail_pick_attachments', () => []);
  core.handle('mail_size_limit', () => tables.sizeLimit);
  core.handle('mail_correspondents', ({ input }) =>
    tables.people.filter((p) => p.email.startsWith(input.prefix.toLowerCase()) || p.name.toLowerCase().startsWith(input.prefix.toLowerCase())).slice(0, input.limit));
  core.handle('mail_queue_send', ({ input }) => {
    const d = tables.drafts.get(input.draftId);
    if (!d) throw `mail store: unknown draft ${input.draftId}`;
    if (queued(d.id)) throw 'mail store: draft_is_sending';
    if (d.doc.to.length + d.doc.cc.length + d.doc.bcc.length === 0) throw 'mail store: missing_recipients';
    const id = `out-${++seq}`;
    const delay = [5, 10, 20, 30].includes(input.undoSeconds) ? input.undoSeconds * 1000 : 10_000;
    tables.outbox.set(id, {
      id, accountId: d.accountId, draftId: d.id, subject: d.doc.subject, to: d.doc.to, state: 'pending', attempts: 0,
      lastError: null, notBeforeMs: clock() + delay,
    });
    return { outboxId: id, draftId: d.id, sendAtMs: clock() + delay };
  });
  core.handle('mail_undo_send', ({ outboxId }) => {
    const o = tables.outbox.get(outboxId);
    if (!o || o.state !== 'pending') return { draftId: null };
    tables.outbox.delete(outboxId);
    return { draftId: o.draftId };
  });
  core.handle('mail_list_outbox', () => [...tables.outbox.values()]);
  core.handle('mail_take_mailto', () => []);
  return tables;
}
