// Snooze and follow-up pickers (presets, or a picked time). They open on the first preset: the time
// field below is for the rarer own choice.
import { useState } from 'preact/hooks';
import { t, shortTime } from '../i18n';
import { Dialog } from '../components/Dialog';
import { snoozeFor, followUpFor } from '../stores/ui';
import { snoozePresets } from '../stores/ops';
import { actOnThreads } from '../stores/triage';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { OP_ERRORS } from '../i18n/errors';
import { showToast } from '../stores/toasts';
import { reread } from '../stores/threadList';
import { rereadThread } from '../stores/thread';

// Named for what it sets: the snooze's end, or when the follow-up reminder comes.
function PickTime({ label, onPick }: { label: string; onPick: (ms: number) => void }) {
  const [value, setValue] = useState('');
  return (
    <form class="pick-time" onSubmit={(e) => { e.preventDefault(); const ms = new Date(value).getTime(); if (!Number.isNaN(ms)) onPick(ms); }}>
      <input type="datetime-local" aria-label={label} value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
      <button class="button" type="submit">OK</button>
    </form>
  );
}

export function SnoozePicker() {
  const ids = snoozeFor.value!;
  const pick = (ms: number) => {
    snoozeFor.value = null;
    void actOnThreads('snooze', ids, { args: { untilMs: ms } });
  };
  return (
    <Dialog title={t('snooze.title')} onClose={() => (snoozeFor.value = null)}>
      <ul class="menu">
        {snoozePresets().map((p, i) => (
          <li key={p.key}><button class="menu-item" data-autofocus={i === 0 || undefined} onClick={() => pick(p.ms)}>{t(p.key)} <span class="muted">{shortTime(p.ms)}</span></button></li>
        ))}
      </ul>
      <PickTime label={t('snooze.title')} onPick={pick} />
    </Dialog>
  );
}

export function FollowUpPicker() {
  const id = followUpFor.value!;
  const set = async (dueMs: number | null) => {
    followUpFor.value = null;
    try {
      await mail.setFollowUp(id, dueMs);
      if (dueMs !== null) showToast({ kind: 'info', text: t('reader.followUp.set', { time: shortTime(dueMs) }) });
      void reread();
      void rereadThread();
    } catch (e) {
      const h = humanize(e, OP_ERRORS);
      showToast({ kind: 'error', text: h.text, detail: h.raw });
    }
  };
  const day = 24 * 3600 * 1000;
  return (
    <Dialog title={t('reader.followUp')} onClose={() => (followUpFor.value = null)}>
      <ul class="menu">
        <li><button class="menu-item" data-autofocus onClick={() => void set(Date.now() + day)}>{t('reader.followUp.1d')}</button></li>
        <li><button class="menu-item" onClick={() => void set(Date.now() + 3 * day)}>{t('reader.followUp.3d')}</button></li>
        <li><button class="menu-item" onClick={() => void set(Date.now() + 7 * day)}>{t('reader.followUp.1w')}</button></li>
        <li><button class="menu-item" onClick={() => void set(null)}>{t('reader.followUp.clear')}</button></li>
      </ul>
      <PickTime label={t('reader.followUp.at')} onPick={(ms) => void set(ms)} />
    </Dialog>
  );
}
