// An invitation in a message: what, when, where, who asks, and the user's answer, which can be
// given and changed from here.
import { useEffect, useState } from 'preact/hooks';
import { t, fullDate, type TextKey } from '../i18n';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { READER_ERRORS } from '../i18n/errors';
import { Icon } from '../components/Icon';
import { showToast } from '../stores/toasts';
import { answerInvite, loadRsvps, rsvpKey, settleRsvp, shownAnswer, takeBackRsvp } from '../stores/rsvps';
import type { InviteView, MessageView, RsvpAnswer } from '../ipc/types';

const BUTTONS: [RsvpAnswer, TextKey][] = [
  ['accept', 'reader.invite.accept'], ['maybe', 'reader.invite.maybe'], ['decline', 'reader.invite.decline'],
];
const ANSWER_TEXT: Record<RsvpAnswer, TextKey> = {
  accept: 'reader.invite.accepted', maybe: 'reader.invite.tentative', decline: 'reader.invite.declined',
};

function fail(e: unknown): void {
  const h = humanize(e, READER_ERRORS);
  showToast({ kind: 'error', text: h.text, detail: h.raw });
}

export function InviteCard({ threadId, message }: { threadId: string; message: MessageView }) {
  const [invite, setInvite] = useState<InviteView | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const key = rsvpKey(threadId, message);
  useEffect(() => {
    void loadRsvps();
    mail.getInvite(threadId, message).then(setInvite, () => setInvite(null));
  }, [threadId, message.id]);
  useEffect(() => {
    if (invite) void loadRsvps().then(() => settleRsvp(key, invite.myStatus));
  }, [key, invite?.myStatus]);
  if (!invite) return null;

  const shown = shownAnswer(key, invite.myStatus);
  const answer = async (a: RsvpAnswer) => {
    if (busy || a === shown) return;
    setBusy(true);
    try {
      const q = await answerInvite(threadId, message, a, invite.myStatus);
      showToast({
        kind: 'info', text: t('reader.invite.queued'), untilMs: q.sendAtMs,
        action: {
          label: t('common.undo'),
          run: () => void takeBackRsvp(key, a, q.outboxId).then(
            (undone) => !undone && showToast({ kind: 'info', text: t('outbox.tooLate') }),
            fail,
          ),
        },
      });
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };
  const cancelled = invite.method === 'CANCEL';
  return (
    <div class="invite card" data-invite-answer={shown ?? ''}>
      <Icon name="calendar" />
      <div>
        <strong>{invite.summary}</strong>
        {invite.startMs !== null && <div>{fullDate(invite.startMs)}{invite.endMs !== null ? ` – ${fullDate(invite.endMs)}` : ''}</div>}
        {invite.location && <div class="muted">{invite.location}</div>}
        {invite.organizer && <div class="muted">{invite.organizer.name || invite.organizer.email}</div>}
        {cancelled && <div class="form-error">{t('reader.invite.cancelled')}</div>}
        {shown && !cancelled && <div class="invite-answer" role="status">{t('reader.invite.status', { status: t(ANSWER_TEXT[shown]) })}</div>}
        {invite.canRsvp && !cancelled && (
          <div class="invite-actions" role="group" aria-label={t('reader.invite.answer')}>
            {BUTTONS.map(([a, label]) => (
              <button key={a} class={`button${shown === a ? ' pressed' : ''}`} aria-pressed={shown === a} disabled={busy}
                data-rsvp={a} onClick={() => void answer(a)}>
                {shown === a && <Icon name="check" size={14} />}{t(label)}
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
