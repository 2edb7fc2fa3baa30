// Connecting a calendar: Google and Outlook through the browser sign-in, CalDAV by discovery,
// ICS by feed address. Reconnecting opens the same forms for an existing source.
import { useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { ErrorBar } from '../../components/ErrorBar';
import { t } from '../../i18n';
import { cal } from '../../ipc/calendar';
import { CALENDAR_ERRORS } from '../../i18n/pageErrors';
import type { CaldavCalendar } from '../../ipc/types';
import { addSources, nextColor, PALETTE, type Source } from '../../stores/calendarSources';

export type ConnectKind = 'menu' | 'caldav' | 'ics';

export function AddCalendar({ initial, reconnect, onDone, onClose }: {
  initial: ConnectKind;
  reconnect?: Source;
  onDone: (added: Source[]) => void;
  onClose: () => void;
}) {
  const [kind, setKind] = useState<ConnectKind>(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const run = async (work: () => Promise<Source[] | null>) => {
    setBusy(true);
    setError(null);
    try {
      const added = await work();
      if (added) {
        await addSources(added);
        onDone(added);
      }
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const oauth = (provider: 'google' | 'outlook') =>
    run(async () => {
      const a = provider === 'google' ? await cal.googleOauthStart() : await cal.outlookOauthStart();
      const base = { name: a.displayName || a.email, color: nextColor(), enabled: true, accountId: a.accountId, email: a.email };
      return provider === 'google'
        ? [{ ...base, kind: 'google', id: `google:${a.accountId}`, booking: false }]
        : [{ ...base, kind: 'outlook', id: `outlook:${a.accountId}`, calendars: a.calendars, hidden: [] }];
    });

  return (
    <Dialog title={t('cal.connectTitle')} onClose={onClose}>
      {kind === 'menu' && (
        <div class="connect-tiles">
          <button class="button tile" disabled={busy} onClick={() => void oauth('google')}>{t('cal.kind.google')}</button>
          <button class="button tile" disabled={busy} onClick={() => void oauth('outlook')}>{t('cal.kind.outlook')}</button>
          <button class="button tile" disabled={busy} onClick={() => setKind('caldav')}>{t('cal.kind.caldav')}</button>
          <button class="button tile" disabled={busy} onClick={() => setKind('ics')}>{t('cal.kind.ics')}</button>
          {busy && <p class="muted" role="status">{t('cal.signingIn')}</p>}
        </div>
      )}
      {kind === 'caldav' && <CaldavForm busy={busy} reconnect={reconnect} run={run} />}
      {kind === 'ics' && <IcsForm busy={busy} reconnect={reconnect} run={run} />}
      {error !== null && <ErrorBar error={error} table={CALENDAR_ERRORS} />}
    </Dialog>
  );
}

type Run = (work: () => Promise<Source[] | null>) => Promise<void>;

function CaldavForm({ busy, reconnect, run }: { busy: boolean; reconnect?: Source; run: Run }) {
  const prior = reconnect?.kind === 'caldav' ? reconnect : undefined;
  const [serverUrl, setServerUrl] = useState(prior?.serverUrl ?? '');
  const [username, setUsername] = useState(prior?.username ?? '');
  const [password, setPassword] = useState('');
  const [found, setFound] = useState<CaldavCalendar[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());

  const discover = () =>
    run(async () => {
      const list = await cal.caldavDiscover(serverUrl, username, password);
      if (prior) {
        // Reconnecting: new credentials for the calendars already shown.
        await cal.caldavSaveCredentials(serverUrl, username, password);
        return [{ ...prior, serverUrl, username }];
      }
      setFound(list);
      setChosen(new Set(list.map((c) => c.url)));
      return null;
    });

  const add = () =>
    run(async () => {
      await cal.caldavSaveCredentials(serverUrl, username, password);
      return (found ?? [])
        .filter((c) => chosen.has(c.url))
        .map((c, i): Source => ({
          kind: 'caldav',
          id: `caldav:${username}@${c.url}`,
          name: c.name || c.url,
          color: c.color?.slice(0, 7) || PALETTE[i % PALETTE.length],
          enabled: true,
          serverUrl,
          username,
          calendarUrl: c.url,
        }));
    });

  if (found) {
    return (
      <form onSubmit={(e) => { e.preventDefault(); void add(); }}>
        <fieldset class="plain">
          <legend>{t('cal.choose')}</legend>
          {found.map((c) => (
            <label key={c.url} class="check-row">
              <input
                type="checkbox"
                checked={chosen.has(c.url)}
                onChange={() => {
                  const next = new Set(chosen);
                  if (next.has(c.url)) next.delete(c.url);
                  else next.add(c.url);
                  setChosen(next);
                }}
              />
              <span class="chip-dot" style={{ background: c.color?.slice(0, 7) ?? 'var(--accent)' }} aria-hidden="true" />
              {c.name || c.url}
            </label>
          ))}
        </fieldset>
        <button class="button primary" type="submit" disabled={busy || chosen.size === 0}>{t('cal.addChosen')}</button>
      </form>
    );
  }
  return (
    <form onSubmit={(e) => { e.preventDefault(); void discover(); }}>
      <label class="field"><span>{t('cal.serverUrl')}</span>
        <input name="serverUrl" type="url" value={serverUrl} placeholder="https://" onInput={(e) => setServerUrl(e.currentTarget.value)} />
      </label>
      <label class="field"><span>{t('cal.username')}</span>
        <input name="username" autocomplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
      </label>
      <label class="field"><span>{t('cal.password')}</span>
        <input name="password" type="password" autocomplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
      </label>
      <button class="button primary" type="submit" disabled={busy}>{busy ? t('cal.discovering') : t('cal.discover')}</button>
    </form>
  );
}

function IcsForm({ busy, reconnect, run }: { busy: boolean; reconnect?: Source; run: Run }) {
  const prior = reconnect?.kind === 'ics' ? reconnect : undefined;
  const [url, setUrl] = useState('');
  const [name, setName] = useState(prior?.name ?? '');
  const save = () =>
    run(async () => {
      const feedId = await cal.icsSaveFeed(url);
      const base = { kind: 'ics' as const, feedId, name: name.trim() || t('cal.feedDefaultName'), enabled: true };
      return prior ? [{ ...prior, ...base }] : [{ ...base, id: `ics:${feedId}`, color: nextColor() }];
    });
  return (
    <form onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <label class="field"><span>{t('cal.feedUrl')}</span>
        <input name="feedUrl" type="url" value={url} placeholder="https://" onInput={(e) => setUrl(e.currentTarget.value)} />
      </label>
      <label class="field"><span>{t('cal.feedName')}</span>
        <input name="feedName" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <button class="button primary" type="submit" disabled={busy}>{t('cal.addFeed')}</button>
    </form>
  );
}
