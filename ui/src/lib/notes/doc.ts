// A note's document: the snapshot and every update applied to a Yjs document, then read as plain
// blocks for the read-only view. Formatting marks are dropped; structure and text stay.
import * as Y from 'yjs';
import type { NoteDocState } from '../../ipc/types';

export interface Block {
  kind: 'heading' | 'paragraph' | 'item' | 'code' | 'quote';
  level?: number;
  text: string;
  depth: number;
}

export function fromBase64(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function decodeDoc(state: NoteDocState): Y.Doc {
  const doc = new Y.Doc();
  if (state.snapshotB64) Y.applyUpdate(doc, fromBase64(state.snapshotB64));
  for (const u of state.updates) if (u.updateB64) Y.applyUpdate(doc, fromBase64(u.updateB64));
  return doc;
}

const HEADING = /^(h([1-6])|heading)$/i;
const ITEM = /(list_?item|listitem|bulletlistitem|numberedlistitem|checklistitem|^li$)/i;

function textOf(el: Y.XmlElement | Y.XmlFragment): string {
  let s = '';
  for (const c of el.toArray()) {
    if (c instanceof Y.XmlText) s += deltaText(c);
    else if (c instanceof Y.XmlElement && /^(hardbreak|br)$/i.test(c.nodeName)) s += '\n';
    else if (c instanceof Y.XmlElement && !hasBlockChildren(c)) s += textOf(c);
  }
  return s;
}

function hasBlockChildren(el: Y.XmlElement | Y.XmlFragment): boolean {
  return el.toArray().some((c) => c instanceof Y.XmlElement && (hasBlockChildren(c) || c.toArray().some((x) => x instanceof Y.XmlText)) && !/^(hardbreak|br)$/i.test(c.nodeName));
}

function deltaText(t: Y.XmlText): string {
  return t.toDelta().map((d: { insert: unknown }) => (typeof d.insert === 'string' ? d.insert : '')).join('');
}

// Containers (block groups, lists) nest one level deeper except at the top of the document.
function walk(node: Y.XmlElement | Y.XmlFragment, depth: number, out: Block[], inItem: boolean, top: boolean): void {
  for (const c of node.toArray()) {
    if (c instanceof Y.XmlText) {
      const text = deltaText(c);
      if (text.trim()) out.push({ kind: inItem ? 'item' : 'paragraph', text, depth });
      continue;
    }
    if (!(c instanceof Y.XmlElement)) continue;
    const name = c.nodeName;
    const item = inItem || ITEM.test(name);
    if (hasBlockChildren(c)) {
      walk(c, /(group|list)$/i.test(name) && !top ? depth + 1 : depth, out, item, false);
      continue;
    }
    const h = name.match(HEADING);
    const level = h ? Number(h[2] ?? c.getAttribute('level') ?? 1) : undefined;
    const kind: Block['kind'] = h ? 'heading' : item ? 'item' : /code/i.test(name) ? 'code' : /quote/i.test(name) ? 'quote' : 'paragraph';
    out.push({ kind, level, text: textOf(c), depth });
  }
}

// Root types are read by what their first content is: XML (editor documents) or plain text.
export function docBlocks(doc: Y.Doc): Block[] {
  const out: Block[] = [];
  for (const [name, type] of doc.share) {
    const first = (type as unknown as { _start: { content: { constructor: { name: string }; type?: unknown } } | null })._start;
    if (!first) continue;
    const content = first.content as { type?: unknown; str?: string };
    if (content.type instanceof Y.XmlElement || content.type instanceof Y.XmlText || content.type instanceof Y.XmlFragment) {
      walk(doc.getXmlFragment(name), 0, out, false, true);
    } else if (typeof content.str === 'string') {
      for (const line of doc.getText(name).toString().split('\n')) if (line.trim()) out.push({ kind: 'paragraph', text: line, depth: 0 });
    }
  }
  return out.filter((b) => b.text.trim() !== '');
}
