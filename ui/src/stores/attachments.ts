// Files into a composer: picked through the core's dialog, or dropped and pasted as bytes.
import { signal } from '@preact/signals';
import { compose as api } from '../ipc/compose';
import { humanize } from '../ipc/errors';
import { COMPOSE_ERRORS } from '../i18n/composeErrors';
import { t } from '../i18n';
import { edit, find, MAX_FILE_BYTES } from './compose';
import type { OutAttachment } from '../ipc/types';

// Files still being read or sent to the core, by composer.
export const staging = signal<Record<number, number>>({});

const TYPES: Record<string, string> = {
  pdf: 'application/pdf', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif',
  webp: 'image/webp', svg: 'image/svg+xml', txt: 'text/plain', csv: 'text/csv', html: 'text/html',
  htm: 'text/html', ics: 'text/calendar', zip: 'application/zip', json: 'application/json',
  doc: 'application/msword', docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xls: 'application/vnd.ms-excel', xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  ppt: 'application/vnd.ms-powerpoint', pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  mp3: 'audio/mpeg', mp4: 'video/mp4', md: 'text/markdown', eml: 'message/rfc822', odt: 'application/vnd.oasis.opendocument.text',
};

export function contentTypeFor(filename: string, given?: string): string {
  if (given && /^[\w.+-]+\/[\w.+-]+$/.test(given)) return given;
  const ext = filename.includes('.') ? filename.split('.').pop()!.toLowerCase() : '';
  return TYPES[ext] ?? 'application/octet-stream';
}

function fail(key: number, e: unknown): void {
  const h = humanize(e, COMPOSE_ERRORS);
  const c = find(key);
  if (c) edit(key, {}, { error: h.text, errorRaw: h.raw });
}

function add(key: number, items: { att: OutAttachment; size: number }[]): void {
  const c = find(key);
  if (!c || items.length === 0) return;
  const sizes = { ...c.sizes };
  for (const i of items) sizes[i.att.id] = i.size;
  edit(key, { attachments: [...c.doc.attachments, ...items.map((i) => i.att)] }, { sizes, error: null, errorRaw: null });
}

export async function pickFiles(key: number): Promise<void> {
  try {
    const picked = await api.pickAttachments();
    add(key, picked.map((p) => ({ att: { filename: p.filename, contentType: contentTypeFor(p.filename), id: p.id }, size: p.size })));
  } catch (e) {
    // "channel closed": the picker went away without an answer.
    if (String((e as { raw?: string }).raw ?? e) !== 'channel closed') fail(key, e);
  }
}

function busy(key: number, delta: number): void {
  staging.value = { ...staging.value, [key]: (staging.value[key] ?? 0) + delta };
}

// Stages bytes from the page (drop, paste, forwarded parts). Oversized files are refused
// before any byte is sent.
export async function stageBytes(key: number, filename: string, type: string, read: () => Promise<ArrayBuffer>, size: number): Promise<boolean> {
  if (size > MAX_FILE_BYTES) {
    edit(key, {}, { error: t('compose.err.tooLarge', { name: filename }), errorRaw: null });
    return false;
  }
  busy(key, 1);
  try {
    const bytes = Array.from(new Uint8Array(await read()));
    const id = await api.stageBytes(bytes);
    add(key, [{ att: { filename: filename || 'attachment', contentType: contentTypeFor(filename, type), id }, size: bytes.length }]);
    return true;
  } catch (e) {
    fail(key, e);
    return false;
  } finally {
    busy(key, -1);
  }
}

export async function stageFiles(key: number, files: Iterable<File>): Promise<void> {
  for (const f of files) await stageBytes(key, f.name, f.type, () => f.arrayBuffer(), f.size);
}

export async function removeAttachment(key: number, id: string): Promise<void> {
  const c = find(key);
  if (!c) return;
  edit(key, { attachments: c.doc.attachments.filter((a) => a.id !== id) });
  await api.unstage(id).catch(() => undefined);
}

export function dataUrlBytes(dataUrl: string): ArrayBuffer {
  const comma = dataUrl.indexOf(',');
  const meta = dataUrl.slice(0, comma);
  const body = dataUrl.slice(comma + 1);
  if (/;base64$/i.test(meta)) {
    const bin = atob(body);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  }
  return new TextEncoder().encode(decodeURIComponent(body)).buffer as ArrayBuffer;
}
