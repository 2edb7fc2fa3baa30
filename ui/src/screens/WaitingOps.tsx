// Under "Syncing n changes": each action still on its way to the server that has failed at least
// once, which it is and why it waits, in the user's words, with its next try and the core's own
// text under Details. It goes once the action reaches the server or fails for good.
import { useState } from 'preact/hooks';
import { t, shortTime } from '../i18n';
import { counts } from '../stores/counts';
import { actionVerb } from '../stores/ops';
import { humanize } from '../ipc/errors';
import { OP_WAIT_ERRORS, SHARED_ERRORS } from '../i18n/errors';
import type { WaitingOp } from '../ipc/types';

// Why the action waits; words the translator doesn't know say only that the server can't take it yet.
export function waitReason(lastError: string): string {
  const text = humanize(lastError, OP_WAIT_ERRORS).text;
  return text === SHARED_ERRORS.generic ? t('waiting.unknown') : text;
}

function Entry({ op }: { op: WaitingOp }) {
  const [open, setOpen] = useState(false);
  const subject = op.subject || t('list.noSubject');
  return (
    <li class="waiting-op" data-op-id={op.opId}>
      <span>{t('waiting.action', { action: actionVerb(op.kind), subject })}</span>
      <span class="muted"> · {waitReason(op.lastError)}</span>
      {op.notBeforeMs > Date.now() && <span class="muted"> {t('waiting.nextTry', { time: shortTime(op.notBeforeMs) })}</span>}{' '}
      {/* Only shows more: the sidebar stays open over a narrow window, as it does for no other choice. */}
      <button class="link-button" aria-expanded={open} onClick={(e) => { e.stopPropagation(); setOpen(!open); }}>{t('common.details')}</button>
      {open && <code class="detail">{op.lastError}</code>}
    </li>
  );
}

export function WaitingOps() {
  // A core that names none (or an event without the list) shows nothing.
  const waiting = counts.value.waitingOps ?? [];
  if (waiting.length === 0) return null;
  return (
    <ul class="waiting-ops" id="waiting-ops" aria-label={t('waiting.label')}>
      {waiting.map((op) => <Entry key={op.opId} op={op} />)}
    </ul>
  );
}
