// Window behaviour, the default mail app, and removing this user's mail.
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { windowPrefs, setWindowPref } from '../../stores/settings';
import { settings as api } from '../../ipc/compose';
import { mail, system } from '../../ipc/mail';
import { signOutKeepingMail, signOutAfterForgetting } from '../../stores/signOutFlow';
import { showToast } from '../../stores/toasts';
import { Dialog } from '../../components/Dialog';
import { useAction } from './useAction';

export function WindowSection() {
  const act = useAction();
  const [defaultNote, setDefaultNote] = useState<string | null>(null);
  const w = windowPrefs.value;
  const toggle = (key: 'confirmBeforeQuit' | 'keepInMenuBar') => async (e: Event) => {
    const el = e.target as HTMLInputElement;
    await act.run(() => setWindowPref(key, el.checked));
    el.checked = windowPrefs.value[key];
  };
  return (
    <section class="settings-card">
      <div class="setting-row">
        <label for="win-confirm">{t('settings.window.confirmQuit')}</label>
        <input id="win-confirm" type="checkbox" checked={w.confirmBeforeQuit} onChange={toggle('confirmBeforeQuit')} />
      </div>
      <div class="setting-row">
        <label for="win-tray">{t('settings.window.keepInTray')}</label>
        <input id="win-tray" type="checkbox" checked={w.keepInMenuBar} onChange={toggle('keepInMenuBar')} />
      </div>
      <div class="setting-row">
        <button class="button" onClick={() => void act.run(() => system.toggleFullscreen())}>{t('settings.window.fullscreen')}</button>
        <button class="button" onClick={async () => {
          const ok = await act.run(() => api.makeDefaultApp());
          if (ok === false) setDefaultNote(t('settings.window.defaultAppNo'));
        }}>{t('settings.window.defaultApp')}</button>
      </div>
      {defaultNote && <p class="hint" role="status">{defaultNote}</p>}
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
    </section>
  );
}

// Messages in the outbox not yet delivered; 0 when the outbox can't be read (nothing is lost by
// going on: the question is only asked so the user isn't surprised).
async function unsentCount(): Promise<number> {
  try {
    return (await mail.listOutbox()).filter((o) => o.state !== 'sent').length;
  } catch {
    return 0;
  }
}

export function PrivacySection() {
  const act = useAction();
  const [confirm, setConfirm] = useState(false);
  // Unsent messages, read as a question opens: signing out leaves them waiting, forgetting deletes them.
  const [unsent, setUnsent] = useState(0);
  const [confirmLeave, setConfirmLeave] = useState(false);
  const forget = async () => {
    setConfirm(false);
    const n = await act.run(() => api.forgetSignedInUser());
    if (n === undefined) return;
    showToast({ kind: 'info', text: t('settings.privacy.forgotten', { n }) });
    await signOutAfterForgetting();
  };
  const askForget = async () => {
    setUnsent(await unsentCount());
    setConfirm(true);
  };
  const [leaving, setLeaving] = useState(false);
  const leave = async () => {
    setConfirmLeave(false);
    setLeaving(true);
    await act.run(() => signOutKeepingMail());
    setLeaving(false);
  };
  const askLeave = async () => {
    setLeaving(true);
    const n = await unsentCount();
    setLeaving(false);
    if (n === 0) return leave();
    setUnsent(n);
    setConfirmLeave(true);
  };
  return (
    <section class="settings-card">
      <div class="setting-row">
        <button class="button" id="sign-out" disabled={leaving} aria-busy={leaving} aria-describedby="sign-out-hint"
          onClick={() => void askLeave()}>{t('signin.signOut')}</button>
      </div>
      <p class="hint" id="sign-out-hint">{t('signin.signOutHint')}</p>
      <div class="setting-row">
        <button class="button danger" onClick={() => void askForget()}>{t('settings.privacy.forget')}</button>
      </div>
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
      {confirmLeave && (
        <Dialog title={t('signin.signOutUnsentTitle')} onClose={() => setConfirmLeave(false)}>
          <p>{t('signin.signOutUnsent', { n: unsent })}</p>
          <div class="form-actions">
            <button class="button" onClick={() => setConfirmLeave(false)}>{t('common.cancel')}</button>
            <button class="button primary" onClick={() => void leave()}>{t('signin.signOut')}</button>
          </div>
        </Dialog>
      )}
      {confirm && (
        <Dialog title={t('settings.privacy.forgetConfirm')} onClose={() => setConfirm(false)}>
          <p>{t('settings.privacy.forgetLead')}</p>
          {unsent > 0 && <p class="inline-error">{t('settings.privacy.forgetUnsent', { n: unsent })}</p>}
          <div class="form-actions">
            <button class="button" onClick={() => setConfirm(false)}>{t('common.cancel')}</button>
            <button class="button danger" onClick={() => void forget()}>{t('settings.privacy.forget')}</button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
