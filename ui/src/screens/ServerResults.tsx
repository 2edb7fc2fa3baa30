// "On the server": hits per account; those with a local thread open normally.
import { t, listDate } from '../i18n';
import { serverResults } from '../stores/search';
import { accounts } from '../stores/accounts';
import { mail } from '../ipc/mail';
import { navigate, route } from '../stores/router';

export function ServerResults() {
  return (
    <section class="server-results" aria-label={t('search.onServer')}>
      <h2 class="group-title">{t('search.onServer')}</h2>
      {serverResults.value.map((s) => {
        const a = accounts.value.find((x) => x.id === s.accountId);
        return (
          <div key={s.accountId} class="server-section">
            <h3 class="muted">{a?.address ?? s.accountId}</h3>
            {s.status === 'loading' && <div class="mini-spinner" role="status" aria-label={t('common.loading')} />}
            {s.message && <p class="form-error" role="alert">{s.message}</p>}
            <ul class="server-hits">
              {s.envelopes.map((e) => (
                <li key={e.messageKey} class={e.threadId ? 'hit' : 'hit greyed'}>
                  {e.threadId ? (
                    <a href="#" onClick={(ev) => { ev.preventDefault(); navigate(route.value.path, { ...route.value.query, t: e.threadId! }); }}>
                      <strong>{e.sender || e.senderEmail}</strong> {e.subject} <span class="muted">{listDate(e.timestampMs)}</span>
                    </a>
                  ) : (
                    <span>
                      <strong>{e.sender || e.senderEmail}</strong> {e.subject} <span class="muted">· {t('search.notDownloaded')}</span>
                      <button class="link-button" onClick={() => void mail.backfill(s.accountId).catch(() => undefined)}>{t('list.loadOlder')}</button>
                    </span>
                  )}
                </li>
              ))}
            </ul>
          </div>
        );
      })}
    </section>
  );
}
