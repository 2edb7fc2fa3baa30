// Search box text → SearchQuery. Free words are words; known operators fill their keys;
// unknown operators stay words; keys not set are left out (the core refuses null).
import type { MailboxRole, SearchQuery } from '../ipc/types';

export interface SearchContext {
  // Folder name (case-insensitive) → mailbox id.
  mailboxByName?: (name: string) => string | undefined;
  // Account address → account id.
  accountByAddress?: (address: string) => string | undefined;
}

const ROLES: MailboxRole[] = ['inbox', 'sent', 'drafts', 'archive', 'all', 'trash', 'spam'];

interface Token {
  key: string | null;
  value: string;
}

export function tokenize(text: string): Token[] {
  const out: Token[] = [];
  const re = /(?:([a-z]+):)?(?:"([^"]*)"?|(\S+))/gi;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    if (m[0] === '') {
      re.lastIndex++;
      continue;
    }
    const key = m[1] ? m[1].toLowerCase() : null;
    const value = m[2] !== undefined ? m[2] : (m[3] ?? '');
    out.push({ key, value });
  }
  return out;
}

// "YYYY-MM-DD" (or YYYY/MM/DD) → local midnight in ms.
export function localMidnight(value: string): number | null {
  const m = value.match(/^(\d{4})[-/](\d{1,2})[-/](\d{1,2})$/);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getMonth() !== Number(m[2]) - 1) return null;
  return d.getTime();
}

function push(list: string[] | undefined, v: string): string[] {
  return [...(list ?? []), v];
}

export function parseSearch(text: string, ctx: SearchContext = {}): SearchQuery {
  const q: SearchQuery = {};
  for (const { key, value } of tokenize(text)) {
    const raw = key ? `${key}:${value}` : value;
    if (value === '' && key === null) continue;
    switch (key) {
      case null:
        q.words = push(q.words, value);
        break;
      case 'from':
      case 'to':
      case 'subject':
        if (value) q[key] = push(q[key], value);
        break;
      case 'has':
        if (value.toLowerCase() === 'attachment') q.hasAttachment = true;
        else q.words = push(q.words, raw);
        break;
      case 'is':
        if (value.toLowerCase() === 'unread') q.isUnread = true;
        else if (value.toLowerCase() === 'pinned') q.isPinned = true;
        else q.words = push(q.words, raw);
        break;
      case 'in': {
        const role = ROLES.find((r) => r === value.toLowerCase());
        const box = role ? undefined : ctx.mailboxByName?.(value);
        if (role) q.inRole = role;
        else if (box) q.inMailboxId = box;
        else q.words = push(q.words, raw);
        break;
      }
      case 'before':
      case 'after': {
        const ms = localMidnight(value);
        if (ms === null) q.words = push(q.words, raw);
        else if (key === 'before') q.beforeMs = ms;
        else q.afterMs = ms;
        break;
      }
      case 'account': {
        const id = ctx.accountByAddress?.(value);
        if (id) q.accountId = id;
        else q.words = push(q.words, raw);
        break;
      }
      default:
        q.words = push(q.words, raw);
    }
  }
  return q;
}

// What a server's one full-text criterion can look for: the free words and quoted phrases, without
// any operator (a server reads "from:grace" as the text "from:grace" and finds nothing).
export function serverWords(text: string): string {
  return tokenize(text)
    .filter((tok) => tok.key === null && tok.value.trim() !== '')
    .map((tok) => tok.value.trim())
    .join(' ');
}

// Whether the text holds anything besides its free words.
export function hasOperators(text: string): boolean {
  return tokenize(text).some((tok) => tok.key !== null);
}

export function isEmptyQuery(q: SearchQuery): boolean {
  return Object.keys(q).length === 0;
}
