// Snoozes come back on time: the core only records the time, so the page applies unsnooze to
// due threads (the core then marks them returned "snooze"). Checked at start, every minute, and
// at the earliest snooze end it knows of.
import { mail } from '../ipc/mail';

const MAX_WAIT_MS = 60_000;
let timer: ReturnType<typeof setTimeout> | null = null;
let timerAt = Infinity;

export function scheduleDueCheck(atMs: number): void {
  const at = Math.min(atMs, Date.now() + MAX_WAIT_MS);
  if (timer !== null && timerAt <= at) return;
  if (timer !== null) clearTimeout(timer);
  timerAt = at;
  timer = setTimeout(() => {
    timer = null;
    timerAt = Infinity;
    void unsnoozeDue();
  }, Math.max(0, at - Date.now()) + 250);
}

export async function unsnoozeDue(): Promise<void> {
  try {
    const page = await mail.listThreads({ view: { kind: 'snoozed' }, limit: 500 });
    const now = Date.now();
    const due = page.rows.filter((r) => r.snoozedUntilMs !== null && r.snoozedUntilMs <= now).map((r) => r.threadId);
    if (due.length > 0) await mail.applyOp({ kind: 'unsnooze', threadIds: due });
    const next = Math.min(...page.rows.map((r) => r.snoozedUntilMs ?? Infinity).filter((ms) => ms > now));
    if (Number.isFinite(next)) scheduleDueCheck(next);
  } catch {
    /* checked again within a minute */
  }
}
