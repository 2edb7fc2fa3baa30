// Sign-in: the local profile is the way in; a cloud sign-in exists only when the build has an address.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { useLocalProfile, CLOUD_URL } from '../stores/session';
import { enterMail } from '../stores/app';
import { sessionStatus } from '../stores/session';
import { signOutNote } from '../stores/signOutFlow';

export function SignIn() {
  const [busy, setBusy] = useState(false);
  const note = signOutNote.value;
  const start = async () => {
    signOutNote.value = null;
    setBusy(true);
    await useLocalProfile();
    if (sessionStatus.value === 'ready') await enterMail();
    setBusy(false);
  };
  return (
    <main class="centered signin" aria-labelledby="signin-title">
      <div class="brand-mark" aria-hidden="true">T</div>
      <h1 id="signin-title" class="screen-title">{t('signin.title')}</h1>
      {note && <p class="signed-out-note" role="status">{t('settings.privacy.forgotten', { n: note.removed })}</p>}
      <p class="lead">{t('signin.lead')}</p>
      <button class="button primary large" id="use-local" disabled={busy} aria-busy={busy} onClick={start}>
        {t('signin.local')}
      </button>
      <p class="hint">{t('signin.localHint')}</p>
      {!CLOUD_URL && <p class="hint muted">{t('signin.cloudMissing')}</p>}
      <p class="hint muted small" id="version">{t('signin.version', { version: __TEVRA_VERSION__, build: __TEVRA_BUILD__ })}</p>
    </main>
  );
}
