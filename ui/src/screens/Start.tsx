// Full-window states before mail: signing in, mail couldn't start, fatal errors.
import { t } from '../i18n';
import { ErrorBar } from '../components/ErrorBar';

export function Centered({ children }: { children: preact.ComponentChildren }) {
  return <main class="centered">{children}</main>;
}

export function SigningIn() {
  return (
    <Centered>
      <div class="spinner" aria-hidden="true" />
      <p role="status">{t('start.signingIn')}</p>
    </Centered>
  );
}

export function MailCouldNotStart({ raw, onRetry }: { raw: string | null; onRetry: () => void }) {
  return (
    <Centered>
      <h1 class="screen-title">{t('start.mailCouldNotStart')}</h1>
      <ErrorBar error={raw ?? ''} text={t('start.mailCouldNotStart')} onRetry={onRetry} />
    </Centered>
  );
}

export function Fatal({ raw }: { raw: string | null }) {
  return (
    <Centered>
      <h1 class="screen-title">{t('app.name')}</h1>
      <ErrorBar error={raw ?? ''} />
    </Centered>
  );
}
