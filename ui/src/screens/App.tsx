// The page: which screen the session and the route call for, plus toasts and overlays.
import { sessionStatus, sessionError } from '../stores/session';
import { mailStart, mailStartError, retryMail } from '../stores/app';
import { route } from '../stores/router';
import { paletteOpen, helpOpen } from '../keyboard/actions';
import { SignIn } from './SignIn';
import { Connect } from './Connect';
import { MailHome } from './MailHome';
import { WorkspaceHome, isWorkspaceRoute } from './Workspace';
import { SigningIn, MailCouldNotStart, Fatal } from './Start';
import { Toasts } from '../components/Toasts';
import { Palette, Help } from '../components/Palette';
import { t } from '../i18n';
import { Settings, isSettingsRoute } from './settings/Settings';
import { ComposeDock } from './compose/ComposeDock';
import { UpdateBanner } from './updates/UpdateBanner';
import { SignOutQuestion } from './SignOutQuestion';

function Screen() {
  const s = sessionStatus.value;
  if (s === 'starting' || s === 'signing') return <SigningIn />;
  if (s === 'signin') return <SignIn />;
  if (s === 'fatal') {
    const raw = sessionError.value;
    return raw && /poisoned/.test(raw) ? <Fatal raw={t('start.internal')} /> : <Fatal raw={raw} />;
  }
  const m = mailStart.value;
  if (m === 'idle' || m === 'loading') return <SigningIn />;
  if (m === 'not_started' || m === 'failed') return <MailCouldNotStart raw={mailStartError.value} onRetry={() => void retryMail()} />;
  if (route.value.path === '/connect') return <Connect />;
  if (isWorkspaceRoute(route.value.path)) return <WorkspaceHome path={route.value.path} />;
  if (isSettingsRoute(route.value.path)) return <Settings />;
  return <MailHome />;
}

export function App() {
  return (
    <>
      <Screen />
      {mailStart.value === 'ready' && sessionStatus.value === 'ready' && <ComposeDock />}
      <UpdateBanner />
      <Toasts />
      {paletteOpen.value && <Palette />}
      {helpOpen.value && <Help />}
      <SignOutQuestion />
    </>
  );
}
