// Every rejected call becomes an IpcError; humanize turns it into a sentence (raw text kept).
import { SHARED_ERRORS, type ErrorTable } from '../i18n/errors';

export class IpcError extends Error {
  readonly raw: string;
  readonly code: string;
  readonly detail: string;
  readonly command: string | undefined;

  constructor(raw: string, command?: string) {
    super(raw);
    this.raw = raw;
    this.command = command;
    const { code, detail } = parseError(raw);
    this.code = code;
    this.detail = detail;
  }

  static from(raw: unknown, command?: string): IpcError {
    if (raw instanceof IpcError) return raw;
    const text = typeof raw === 'string' ? raw : raw instanceof Error ? raw.message : JSON.stringify(raw);
    return new IpcError(text ?? String(raw), command);
  }
}

const STORE_PREFIXES = ['mail store io: ', 'mail store: '];

// "mail store: code:detail" → prefix kept apart, code and detail split at the first colon.
export function parseError(raw: string): { prefix: string; code: string; detail: string } {
  let prefix = '';
  let rest = raw;
  for (const p of STORE_PREFIXES) {
    if (rest.startsWith(p)) {
      prefix = p.trimEnd();
      rest = rest.slice(p.length);
      break;
    }
  }
  const colon = rest.indexOf(':');
  if (colon < 0) return { prefix, code: rest.trim(), detail: '' };
  return { prefix, code: rest.slice(0, colon).trim(), detail: rest.slice(colon + 1).trim() };
}

export interface HumanError {
  text: string;
  raw: string;
  // The code is a fault of the page itself (bad arguments, unknown command).
  pageBug: boolean;
}

function lookup(table: ErrorTable, raw: string, code: string, prefix: string): string | undefined {
  // Exact sentence first (the core's own sentences), then the code, then wildcard patterns.
  if (table.exact?.[raw] !== undefined) return table.exact[raw];
  const keyed = prefix ? table.codes?.[`${prefix} ${code}`] ?? table.codes?.[code] : table.codes?.[code];
  if (keyed !== undefined) return keyed;
  for (const [pattern, text] of table.patterns ?? []) {
    const m = raw.match(pattern);
    if (m) return typeof text === 'function' ? text(m) : text;
  }
  return undefined;
}

export function humanize(err: unknown, screen?: ErrorTable): HumanError {
  const e = IpcError.from(err);
  const { prefix, code } = parseError(e.raw);
  const text =
    (screen && lookup(screen, e.raw, code, prefix)) ??
    lookup(SHARED_ERRORS, e.raw, code, prefix) ??
    (prefix === 'mail store io:' ? SHARED_ERRORS.storeIo : prefix === 'mail store:' ? SHARED_ERRORS.store : undefined) ??
    SHARED_ERRORS.generic;
  const pageBug = text === SHARED_ERRORS.pageBug;
  if (pageBug) console.error('[ui] page fault:', e.command ?? '', e.raw);
  return { text, raw: e.raw, pageBug };
}
