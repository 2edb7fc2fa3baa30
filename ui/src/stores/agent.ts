// The agent runner: the user's D.I.s (kept by the page), the device and agent check, keys and
// folders per D.I., and runs with their streamed lines (at most 5 000 kept per run).
import { signal } from '@preact/signals';
import { agent, onRunLine, onRunExit } from '../ipc/agent';
import { IpcError } from '../ipc/errors';
import { store } from '../ipc/mail';
import { userNamespace } from './session';
import { parseLine, type ParsedLine, type RunExit } from '../lib/agent/lines';
import type { StartRequest } from '../ipc/types';

export interface Di {
  diId: string;
  name: string;
}

export interface Run {
  runId: string;
  diId: string;
  lines: string[];
  // Each line read once as it arrives, not on every render.
  parsed: ParsedLine[];
  dropped: number;
  sessionId: string | null;
  exit: RunExit | null;
}

export const MAX_LINES = 5000;
const DIS_KEY = 'agent.dis';

export const dis = signal<Di[]>([]);
export const disLoaded = signal(false);
export const currentDi = signal<string | null>(null);
export const device = signal<string>('');
export const version = signal<string | null>(null);
export const checkError = signal<IpcError | null>(null);
export const checking = signal(false);
export const claudePath = signal('');
export const hasKey = signal<boolean | null>(null);
export const folder = signal<string | null>(null);
export const runs = signal<Run[]>([]);

let unlisten: (() => void)[] = [];

export async function loadAgent(): Promise<void> {
  const saved = await store.get<Di[]>(userNamespace(), DIS_KEY).catch(() => null);
  dis.value = Array.isArray(saved) ? saved.filter((d) => d && typeof d.diId === 'string') : [];
  currentDi.value = dis.value.some((d) => d.diId === currentDi.value) ? currentDi.value : dis.value[0]?.diId ?? null;
  disLoaded.value = true;
  void agent.device().then((d) => (device.value = d), () => undefined);
  await Promise.all([check(), loadDi()]);
}

export async function check(): Promise<void> {
  checking.value = true;
  try {
    version.value = await agent.check(claudePath.value);
    checkError.value = null;
  } catch (e) {
    version.value = null;
    checkError.value = IpcError.from(e);
  } finally {
    checking.value = false;
  }
}

export async function loadDi(): Promise<void> {
  const id = currentDi.value;
  hasKey.value = null;
  folder.value = null;
  if (!id) return;
  const [k, f] = await Promise.all([agent.hasKey(id).catch(() => false), agent.folder(id).catch(() => null)]);
  if (currentDi.value !== id) return;
  hasKey.value = k;
  folder.value = f;
}

export async function addDi(d: Di, key: string): Promise<void> {
  await agent.setKey(d.diId, key);
  dis.value = [...dis.value.filter((x) => x.diId !== d.diId), d];
  await store.set(userNamespace(), DIS_KEY, dis.value);
  currentDi.value = d.diId;
  await loadDi();
}

export async function removeDi(diId: string): Promise<void> {
  await agent.forgetKey(diId).catch(() => undefined);
  dis.value = dis.value.filter((d) => d.diId !== diId);
  await store.set(userNamespace(), DIS_KEY, dis.value);
  currentDi.value = dis.value[0]?.diId ?? null;
  await loadDi();
}

export async function setKey(key: string): Promise<void> {
  if (!currentDi.value) return;
  await agent.setKey(currentDi.value, key);
  hasKey.value = true;
}

export async function forgetKey(): Promise<void> {
  if (!currentDi.value) return;
  await agent.forgetKey(currentDi.value);
  hasKey.value = false;
}

export async function pickFolder(): Promise<void> {
  if (!currentDi.value) return;
  const f = await agent.pickFolder(currentDi.value);
  if (f !== null) folder.value = f;
}

export async function clearFolder(): Promise<void> {
  if (!currentDi.value) return;
  await agent.clearFolder(currentDi.value);
  folder.value = null;
}

function patch(runId: string, change: (r: Run) => Run): void {
  runs.value = runs.value.map((r) => (r.runId === runId ? change(r) : r));
}

export function appendLine(runId: string, line: string): void {
  const p = parseLine(line);
  patch(runId, (r) => {
    const cut = Math.max(0, r.lines.length + 1 - MAX_LINES);
    return {
      ...r,
      lines: [...r.lines.slice(cut), line],
      parsed: [...r.parsed.slice(cut), p],
      sessionId: r.sessionId ?? p.sessionId,
      dropped: r.dropped + cut,
    };
  });
}

export async function listenRuns(): Promise<void> {
  if (unlisten.length) return;
  unlisten = await Promise.all([
    onRunLine((p) => appendLine(p.runId, p.line)),
    onRunExit((e) => patch(e.runId, (r) => ({ ...r, exit: e }))),
  ]);
}

export async function startRun(opts: { prompt: string; timeoutMinutes: number; useProjectFolder: boolean; resumeSessionId?: string }): Promise<void> {
  const diId = currentDi.value;
  if (!diId) return;
  const runId = crypto.randomUUID();
  const run: Run = { runId, diId, lines: [], parsed: [], dropped: 0, sessionId: null, exit: null };
  runs.value = [...runs.value, run];
  try {
    const req: StartRequest = { runId, diId, wakeId: crypto.randomUUID(), prompt: opts.prompt, timeoutMinutes: opts.timeoutMinutes, useProjectFolder: opts.useProjectFolder };
    // Optional keys are left out, never sent empty.
    if (claudePath.value.trim()) req.claudePath = claudePath.value.trim();
    if (opts.resumeSessionId) req.resumeSessionId = opts.resumeSessionId;
    await agent.start(req);
  } catch (e) {
    runs.value = runs.value.filter((r) => r.runId !== runId);
    throw e;
  }
}

export async function stopRun(runId: string): Promise<void> {
  await agent.stop(runId).catch(() => false);
}

export function resetAgentForTest(): void {
  for (const u of unlisten) u();
  unlisten = [];
  dis.value = [];
  disLoaded.value = false;
  currentDi.value = null;
  device.value = '';
  version.value = null;
  checkError.value = null;
  claudePath.value = '';
  hasKey.value = null;
  folder.value = null;
  runs.value = [];
}
