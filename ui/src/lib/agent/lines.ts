// The agent's output, line by line: a line that is JSON (the agent's stream format) is shown by
// its type; anything else is shown as it came.

export type LineKind = 'assistant' | 'tool' | 'toolResult' | 'result' | 'system' | 'other' | 'text';

export interface LineItem {
  kind: LineKind;
  text: string;
  // Tool name, or the JSON type of an unknown record.
  name?: string;
  isError?: boolean;
}

export interface ParsedLine {
  items: LineItem[];
  sessionId: string | null;
}

type Json = Record<string, unknown>;

const isObj = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

function compact(v: unknown, max = 400): string {
  const s = typeof v === 'string' ? v : JSON.stringify(v) ?? '';
  return s.length > max ? `${s.slice(0, max)}…` : s;
}

function contentText(c: unknown): string {
  if (typeof c === 'string') return c;
  if (Array.isArray(c)) return c.map((b) => (isObj(b) ? str(b.text) || compact(b) : compact(b))).join('\n');
  return compact(c);
}

function blocks(message: unknown): unknown[] {
  if (!isObj(message)) return [];
  return Array.isArray(message.content) ? message.content : typeof message.content === 'string' ? [{ type: 'text', text: message.content }] : [];
}

export function parseLine(line: string): ParsedLine {
  let rec: unknown;
  try {
    rec = JSON.parse(line);
  } catch {
    return { items: [{ kind: 'text', text: line }], sessionId: null };
  }
  if (!isObj(rec) || typeof rec.type !== 'string') return { items: [{ kind: 'text', text: line }], sessionId: null };
  const sessionId = str(rec.session_id) || null;
  const items: LineItem[] = [];
  switch (rec.type) {
    case 'assistant':
      for (const b of blocks(rec.message)) {
        if (!isObj(b)) continue;
        if (b.type === 'text') items.push({ kind: 'assistant', text: str(b.text) });
        else if (b.type === 'tool_use') items.push({ kind: 'tool', name: str(b.name), text: compact(b.input) });
        else if (b.type === 'thinking') continue;
        else items.push({ kind: 'other', name: str(b.type), text: compact(b) });
      }
      break;
    case 'user':
      for (const b of blocks(rec.message)) {
        if (isObj(b) && b.type === 'tool_result') items.push({ kind: 'toolResult', text: compact(contentText(b.content)), isError: b.is_error === true });
      }
      break;
    case 'result':
      items.push({ kind: 'result', text: str(rec.result) || str(rec.subtype), isError: rec.is_error === true });
      break;
    case 'system':
      items.push({ kind: 'system', text: str(rec.model) || str(rec.subtype) });
      break;
    default:
      items.push({ kind: 'other', name: rec.type, text: compact(rec) });
  }
  return { items, sessionId };
}

export interface RunExit {
  runId: string;
  code: number | null;
  timedOut: boolean;
  killed: boolean;
  error: string | null;
}

export type ExitState =
  | { key: 'agent.exit.finished' | 'agent.exit.stopped' | 'agent.exit.timedOut' }
  | { key: 'agent.exit.failed'; error: string | null; code: number | null };

export function exitState(e: RunExit): ExitState {
  if (e.timedOut) return { key: 'agent.exit.timedOut' };
  if (e.killed) return { key: 'agent.exit.stopped' };
  if (e.code === 0) return { key: 'agent.exit.finished' };
  return { key: 'agent.exit.failed', error: e.error, code: e.code };
}
