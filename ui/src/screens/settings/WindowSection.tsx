// Window behaviour, the default mail app, and removing this user's mail.
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { windowPrefs, setWindowPref } from '../../stores/settings';
import { settings as api } from '../../ipc/compose';
import { system } from '../../ipc/mail';
import { requestSignOut, signOutAfterForgetting, signingOut, unsentCount } from '../../stores/signOutFlow';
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

export function PrivacySection() {
  const act = useAction();
  const [confirm, setConfirm] = useState(false);
  // Unsent messages, read as the question opens: removing the mail deletes them too.
  const [unsent, setUnsent] = useState(0);
  const forget = async () => {
    setConfirm(false);
    const n = await act.run(() => api.forgetSignedInUser());
    if (n === undefined) return;
    // The page loads again signed out: the sign-in screen says what was removed.
    await signOutAfterForgetting(n);
  };
  const askForget = async () => {
    setUnsent(await unsentCount());
    setConfirm(true);
  };
  const leaving = signingOut.value;
  return (
    <section class="settings-card">
      <div class="setting-row">
        {/* Not disabled while the Outbox is read: a disabled button drops the keyboard focus, and the
            question that follows would hand it back to the page's body. A second press is ignored. */}
        <button class="button" id="sign-out" aria-disabled={leaving} aria-busy={leaving} aria-describedby="sign-out-hint"
          onClick={() => void requestSignOut()}>{t('signin.signOut')}</button>
      </div>
      <p class="hint" id="sign-out-hint">{t('signin.signOutHint')}</p>
      <div class="setting-row">
        <button class="button danger" onClick={() => void askForget()}>{t('settings.privacy.forget')}</button>
      </div>
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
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
