// Account connect: provider → email → method → history depth → Connect.
import { useRef, useState } from 'preact/hooks';
import { t, type TextKey } from '../i18n';
import { mail, system } from '../ipc/mail';
import { humanize, parseError } from '../ipc/errors';
import { CONNECT_ERRORS, CONNECT_FIELD } from '../i18n/errors';
import type { HistoryDepth, Provider } from '../ipc/types';
import { upsertAccount, loadMailboxes, accounts } from '../stores/accounts';
import { fillHistory } from '../stores/history';
import { navigate, route } from '../stores/router';

const PROVIDERS: Provider[] = ['gmail', 'google_workspace', 'outlook', 'icloud', 'imap'];
const DEPTHS: HistoryDepth[] = ['threeMonths', 'sixMonths', 'twelveMonths', 'everything'];
const APP_PASSWORD_PAGES: Partial<Record<Provider, string>> = {
  gmail: 'https://myaccount.google.com/apppasswords',
  google_workspace: 'https://myaccount.google.com/apppasswords',
  icloud: 'https://account.apple.com/account/manage',
};

type Method = 'password' | 'oauth';

function methodsFor(p: Provider): Method[] {
  if (p === 'outlook') return ['oauth'];
  if (p === 'gmail' || p === 'google_workspace') return ['password', 'oauth'];
  return ['password'];
}

export function Connect() {
  const reconnect = route.value.query.account;
  const existing = accounts.value.find((a) => a.id === reconnect);
  const [provider, setProvider] = useState<Provider>(existing?.provider ?? 'imap');
  const [email, setEmail] = useState(existing?.address ?? '');
  const [password, setPassword] = useState('');
  const [method, setMethod] = useState<Method>('password');
  const [imapHost, setImapHost] = useState('');
  const [imapPort, setImapPort] = useState('993');
  const [smtpHost, setSmtpHost] = useState('');
  const [smtpPort, setSmtpPort] = useState('465');
  const [depth, setDepth] = useState<HistoryDepth>('twelveMonths');
  const [busy, setBusy] = useState<false | 'password' | 'oauth'>(false);
  const [error, setError] = useState<{ text: string; raw: string; field: string | null } | null>(null);
  const cancelled = useRef(false);

  const methods = methodsFor(provider);
  const m: Method = methods.includes(method) ? method : methods[0];

  const done = async (id: string) => {
    await loadMailboxes(id);
    navigate('/mail/u/inbox');
  };

  const fail = (e: unknown) => {
    const h = humanize(e, CONNECT_ERRORS);
    const { code } = parseError(h.raw);
    let text = h.text;
    if ((code === 'auth_rejected' || code === 'imap_auth_failed') && (provider === 'gmail' || provider === 'icloud')) {
      text = `${text} ${t('connect.useAppPassword')}`;
    }
    if (code === 'oauth_required') setMethod('oauth');
    setError({ text, raw: h.raw, field: CONNECT_FIELD[code] ?? null });
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    if (m === 'password') {
      setBusy('password');
      try {
        const custom = provider === 'imap';
        const a = await mail.connectPassword({
          provider, email: email.trim(), password, historyDepth: depth,
          imapHost: custom ? imapHost.trim() : undefined,
          imapPort: custom ? Number(imapPort) : undefined,
          smtpHost: custom ? smtpHost.trim() : undefined,
          smtpPort: custom ? Number(smtpPort) : undefined,
        });
        upsertAccount(a);
        void fillHistory(a.id);
        await done(a.id);
      } catch (err) {
        fail(err);
      } finally {
        setBusy(false);
      }
    } else {
      setBusy('oauth');
      cancelled.current = false;
      try {
        const a = await mail.connectOAuth({ provider, email: email.trim(), historyDepth: depth });
        upsertAccount(a);
        void fillHistory(a.id);
        if (!cancelled.current) await done(a.id);
      } catch (err) {
        if (!cancelled.current) fail(err);
      } finally {
        setBusy(false);
      }
    }
  };

  const fieldError = (f: string) => (error?.field === f ? 'connect-error' : undefined);
  const title = existing ? t('connect.titleReconnect', { address: existing.address }) : t('connect.title');

  if (busy === 'oauth') {
    return (
      <main class="centered connect" aria-labelledby="connect-title">
        <h1 id="connect-title" class="screen-title">{t('connect.oauthWaiting')}</h1>
        <div class="spinner" aria-hidden="true" />
        <p class="hint">{t('connect.oauthLate')}</p>
        <button class="button" onClick={() => { cancelled.current = true; setBusy(false); }}>{t('common.cancel')}</button>
      </main>
    );
  }

  return (
    <main class="connect-page" aria-labelledby="connect-title">
      <form class="card connect-form" onSubmit={submit} aria-busy={busy !== false}>
        <h1 id="connect-title" class="screen-title">{title}</h1>
        <fieldset class="tiles" disabled={busy !== false}>
          <legend>{t('connect.provider')}</legend>
          {PROVIDERS.map((p) => (
            <label key={p} class={`tile${provider === p ? ' chosen' : ''}`}>
              <input type="radio" name="provider" value={p} checked={provider === p} onChange={() => setProvider(p)} />
              <span>{t(`connect.provider.${p}` as TextKey)}</span>
            </label>
          ))}
        </fieldset>
        <fieldset disabled={busy !== false}>
          <label class="field">
            <span>{t('connect.email')}</span>
            <input id="connect-email" type="email" autocomplete="email" value={email} required
              aria-invalid={error?.field === 'email'} aria-describedby={fieldError('email')}
              onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
          </label>
          {methods.length > 1 && (
            <div class="segmented" role="radiogroup" aria-label={t('connect.method')}>
              {methods.map((x) => (
                <label key={x} class={m === x ? 'chosen' : ''}>
                  <input type="radio" name="method" checked={m === x} onChange={() => setMethod(x)} />
                  {t(`connect.method.${x}` as TextKey)}
                </label>
              ))}
            </div>
          )}
          {m === 'password' && (
            <label class="field">
              <span>{provider === 'imap' || provider === 'outlook' ? t('connect.password') : t('connect.appPassword')}</span>
              <input id="connect-password" type="password" autocomplete="current-password" value={password}
                aria-invalid={error?.field === 'password'} aria-describedby={fieldError('password')}
                onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
            </label>
          )}
          {m === 'password' && APP_PASSWORD_PAGES[provider] && (
            <button type="button" class="link-button" onClick={() => void system.openExternalUrl(APP_PASSWORD_PAGES[provider]!).catch(() => undefined)}>
              {t('connect.appPasswordLink')}
            </button>
          )}
          {provider === 'imap' && (
            <div class="grid2">
              <label class="field"><span>{t('connect.imapHost')}</span>
                <input id="connect-imap-host" value={imapHost} required aria-invalid={error?.field === 'host'}
                  onInput={(e) => setImapHost((e.target as HTMLInputElement).value)} /></label>
              <label class="field"><span>{t('connect.imapPort')}</span>
                <input id="connect-imap-port" type="number" min={1} max={65535} value={imapPort}
                  onInput={(e) => setImapPort((e.target as HTMLInputElement).value)} /></label>
              <label class="field"><span>{t('connect.smtpHost')}</span>
                <input id="connect-smtp-host" value={smtpHost} required aria-invalid={error?.field === 'host'}
                  onInput={(e) => setSmtpHost((e.target as HTMLInputElement).value)} /></label>
              <label class="field"><span>{t('connect.smtpPort')}</span>
                <input id="connect-smtp-port" type="number" min={1} max={65535} value={smtpPort}
                  onInput={(e) => setSmtpPort((e.target as HTMLInputElement).value)} /></label>
            </div>
          )}
          <label class="field">
            <span>{t('connect.depth')}</span>
            <select id="connect-depth" value={depth} onChange={(e) => setDepth((e.target as HTMLSelectElement).value as HistoryDepth)}>
              {DEPTHS.map((d) => <option key={d} value={d}>{t(`connect.depth.${d}` as TextKey)}</option>)}
            </select>
          </label>
        </fieldset>
        {error && (
          <p class="form-error" role="alert" id="connect-error">
            {error.text}
          </p>
        )}
        <div class="form-actions">
          {accounts.value.length > 0 && (
            <button type="button" class="button" onClick={() => navigate('/mail/u/inbox')}>{t('connect.skip')}</button>
          )}
          <button type="submit" id="connect-submit" class="button primary" disabled={busy !== false} aria-busy={busy !== false}>
            {busy ? t('connect.connecting') : t('connect.submit')}
          </button>
        </div>
      </form>
    </main>
  );
}
