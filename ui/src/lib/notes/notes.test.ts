import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { buildTree, type TreeNode } from './tree';
import { decodeDoc, docBlocks } from './doc';
import type { NoteMeta } from '../../ipc/types';

function note(id: string, parentId: string | null, position: string, extra: Partial<NoteMeta> = {}): NoteMeta {
  return {
    id, workspaceId: 'w', ownerId: 'u', parentId, title: id, icon: null, kind: 'page', tags: [], isPinned: false, position,
    isArchived: false, createdAt: '', updatedAt: '', deletedAt: null, ...extra,
  };
}

const shape = (nodes: TreeNode[]): unknown[] => nodes.map((n) => (n.children.length ? [n.note.id, shape(n.children)] : n.note.id));

describe('notes tree', () => {
  const notes = [
    note('b', null, 'a1'),
    note('a', null, 'a0'),
    note('pinned', null, 'z9', { isPinned: true }),
    note('B', null, 'a0V'),
    note('child2', 'a', 'b'),
    note('child1', 'a', 'a'),
    note('orphan', 'missing', 'c'),
    note('gone', null, 'a2', { deletedAt: '2026-01-01T00:00:00Z' }),
    note('under-gone', 'gone', 'd'),
    note('old', null, 'a3', { isArchived: true }),
    note('old-child', 'a', 'c', { isArchived: true }),
  ];

  it('orders by position text with pinned first, hides deleted nodes and gathers archived ones', () => {
    const { roots, archive } = buildTree(notes);
    // "a0V" sorts after "a0" and before "a1" by code units.
    expect(shape(roots)).toEqual(['pinned', ['a', ['child1', 'child2']], 'B', 'b', 'orphan', 'under-gone']);
    expect(shape(archive)).toEqual(['old', 'old-child']);
  });

  it('filters by title and keeps the ancestors of a match', () => {
    expect(shape(buildTree(notes, 'CHILD2').roots)).toEqual([['a', ['child2']]]);
    expect(buildTree(notes, 'nothing like it').roots).toEqual([]);
  });
});

const b64 = (u: Uint8Array) => btoa(String.fromCharCode(...u));

function para(text: string, name = 'paragraph'): Y.XmlElement {
  const p = new Y.XmlElement(name);
  const tx = new Y.XmlText();
  tx.insert(0, text);
  p.insert(0, [tx]);
  return p;
}

describe('note documents', () => {
  it('applies the snapshot then each update, and reads headings, paragraphs and nested list items', () => {
    const src = new Y.Doc();
    const frag = src.getXmlFragment('prosemirror');
    const h = para('Plan', 'heading');
    h.setAttribute('level', '1');
    const list = new Y.XmlElement('bulletList');
    const item = new Y.XmlElement('listItem');
    const nested = new Y.XmlElement('bulletList');
    const inner = new Y.XmlElement('listItem');
    frag.insert(0, [h, para('Intro'), list]);
    list.insert(0, [item]);
    item.insert(0, [para('Buy milk'), nested]);
    nested.insert(0, [inner]);
    inner.insert(0, [para('Oat')]);
    const snapshotB64 = b64(Y.encodeStateAsUpdate(src));
    const before = Y.encodeStateVector(src);
    frag.insert(3, [para('Added later')]);
    const update = Y.encodeStateAsUpdate(src, before);

    const got = docBlocks(decodeDoc({ snapshotB64, lastCompactedUpdateId: 1, updates: [{ updateB64: b64(update) }] }));
    expect(got).toEqual([
      { kind: 'heading', level: 1, text: 'Plan', depth: 0 },
      { kind: 'paragraph', level: undefined, text: 'Intro', depth: 0 },
      { kind: 'item', level: undefined, text: 'Buy milk', depth: 0 },
      { kind: 'item', level: undefined, text: 'Oat', depth: 1 },
      { kind: 'paragraph', level: undefined, text: 'Added later', depth: 0 },
    ]);
  });

  it('reads a plain text root, and an empty state as an empty note', () => {
    const src = new Y.Doc();
    src.getText('body').insert(0, 'one\n\ntwo');
    expect(docBlocks(decodeDoc({ snapshotB64: b64(Y.encodeStateAsUpdate(src)), lastCompactedUpdateId: 0, updates: [] })).map((b) => b.text)).toEqual(['one', 'two']);
    expect(docBlocks(decodeDoc({ snapshotB64: '', lastCompactedUpdateId: 0, updates: [] }))).toEqual([]);
  });
});
