// The question every sign-out asks while the Outbox holds unsent messages.
import { t } from '../i18n';
import { Dialog } from '../components/Dialog';
import { signOutQuestion, answerSignOut } from '../stores/signOutFlow';

export function SignOutQuestion() {
  const unsent = signOutQuestion.value;
  if (unsent === null) return null;
  return (
    <Dialog title={t('signin.signOutUnsentTitle')} onClose={() => void answerSignOut(false)}>
      <p>{t('signin.signOutUnsent', { n: unsent })}</p>
      <div class="form-actions">
        <button class="button" onClick={() => void answerSignOut(false)}>{t('common.cancel')}</button>
        <button class="button primary" onClick={() => void answerSignOut(true)}>{t('signin.signOut')}</button>
      </div>
    </Dialog>
  );
}
