// IMAP folder names travel in modified UTF-7 ("Entw&APw-rfe"); people read them decoded
// ("Entwürfe"). Ids keep the raw form; only what is shown is decoded. A name that is not valid
// modified UTF-7 (or was decoded already) is shown as it stands.
import { t } from '../i18n';
import type { MailboxView } from '../ipc/types';

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,';

function decodeRun(run: string): string | null {
  let bits = 0;
  let value = 0;
  const units: number[] = [];
  for (const ch of run) {
    const n = B64.indexOf(ch);
    if (n < 0) return null;
    value = (value << 6) | n;
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      units.push((value >> bits) & 0xffff);
    }
  }
  // Left-over bits must be zero padding, fewer than a whole base64 digit's worth of a unit.
  if (bits >= 6 || (value & ((1 << bits) - 1)) !== 0 || units.length === 0) return null;
  for (let i = 0; i < units.length; i++) {
    const u = units[i];
    if (u >= 0xd800 && u <= 0xdbff) {
      const next = units[i + 1];
      if (next === undefined || next < 0xdc00 || next > 0xdfff) return null;
      i++;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return null;
    }
  }
  return String.fromCharCode(...units);
}

export function decodeMailboxName(name: string): string {
  if (!name.includes('&')) return name;
  let out = '';
  let i = 0;
  while (i < name.length) {
    const amp = name.indexOf('&', i);
    if (amp < 0) {
      out += name.slice(i);
      break;
    }
    out += name.slice(i, amp);
    const end = name.indexOf('-', amp + 1);
    if (end < 0) return name;
    const run = name.slice(amp + 1, end);
    if (run === '') {
      out += '&';
    } else {
      const text = decodeRun(run);
      if (text === null) return name;
      out += text;
    }
    i = end + 1;
  }
  return out;
}

// A folder as the sidebar names it: the inbox by its role (servers call it "INBOX"), every other
// folder by its own (decoded) name. The Move picker and the list's title use the same words.
export function mailboxLabel(box: MailboxView): string {
  return box.role === 'inbox' ? t('nav.inbox') : box.name;
}

const ROLE_ORDER = ['inbox', 'drafts', 'sent', 'archive', 'all', 'spam', 'trash', 'custom'];

// The sidebar's order: the role folders first, then the others by path, so a child follows its parent.
export function inSidebarOrder(boxes: readonly MailboxView[]): MailboxView[] {
  return [...boxes].sort((x, y) => ROLE_ORDER.indexOf(x.role) - ROLE_ORDER.indexOf(y.role) || x.path.localeCompare(y.path));
}

// How far a custom folder is indented under its parents.
export function mailboxDepth(box: MailboxView): number {
  return box.role === 'custom' ? Math.max(0, box.path.split(/[/.]/).length - 1) : 0;
}
