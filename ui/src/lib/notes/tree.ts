// The notes tree: children by parent, ordered by their position text, pinned first; archived
// nodes gathered apart; deleted ones hidden.
import type { NoteMeta } from '../../ipc/types';

export interface TreeNode {
  note: NoteMeta;
  children: TreeNode[];
}

function order(a: NoteMeta, b: NoteMeta): number {
  if (a.isPinned !== b.isPinned) return a.isPinned ? -1 : 1;
  // Positions are fractional-index texts: plain code-unit order, not the locale's.
  if (a.position !== b.position) return a.position < b.position ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function buildTree(notes: NoteMeta[], filter = ''): { roots: TreeNode[]; archive: TreeNode[] } {
  const live = notes.filter((n) => !n.deletedAt);
  const byId = new Map(live.map((n) => [n.id, n]));
  const children = new Map<string | null, NoteMeta[]>();
  for (const n of live) {
    // A parent that is missing or deleted leaves its child at the top.
    const parent = n.parentId && byId.has(n.parentId) ? n.parentId : null;
    children.set(parent, [...(children.get(parent) ?? []), n]);
  }
  const needle = filter.trim().toLocaleLowerCase();
  const build = (n: NoteMeta, archived: boolean): TreeNode | null => {
    const kids = (children.get(n.id) ?? [])
      .filter((c) => c.isArchived === archived || archived)
      .sort(order)
      .map((c) => build(c, archived))
      .filter((c): c is TreeNode => c !== null);
    const hit = !needle || n.title.toLocaleLowerCase().includes(needle);
    return hit || kids.length ? { note: n, children: kids } : null;
  };
  const top = (children.get(null) ?? []).sort(order);
  const roots = top.filter((n) => !n.isArchived).map((n) => build(n, false)).filter((n): n is TreeNode => n !== null);
  // Archived nodes: top-level ones, and archived children of live parents, listed under Archive.
  const archivedNotes = [...top.filter((n) => n.isArchived), ...live.filter((n) => n.isArchived && n.parentId && byId.has(n.parentId) && !byId.get(n.parentId)!.isArchived)];
  const archive = archivedNotes.sort(order).map((n) => build(n, true)).filter((n): n is TreeNode => n !== null);
  return { roots, archive };
}
