// "On the server": hits per account, drawn like the list's own rows; those with a local thread
// open normally, the others offer to fetch older mail.
import { t, listDate, isoDate } from '../i18n';
import { serverResults, serverNote } from '../stores/search';
import { accounts } from '../stores/accounts';
import { humanize } from '../ipc/errors';
import { requestOlderMail } from '../stores/history';
import { showToast } from '../stores/toasts';
import { navigate, route } from '../stores/router';
import type { ServerEnvelope } from '../ipc/types';

async function fetchOlder(accountId: string): Promise<void> {
  const error = await requestOlderMail([accountId]);
  if (error === null) return;
  const h = humanize(error);
  showToast({ kind: 'error', text: t('list.loadOlderFailed', { reason: h.text }), detail: h.raw });
}

function Hit({ e, accountId }: { e: ServerEnvelope; accountId: string }) {
  const open = () => {
    if (e.threadId) navigate(route.value.path, { ...route.value.query, t: e.threadId });
  };
  return (
    <li class={`row server-row${e.threadId ? '' : ' greyed'}`} data-server-hit={e.id}
      onClick={e.threadId ? open : undefined}>
      <span class="row-account" aria-hidden="true" />
      <div class="row-main">
        <div class="row-line1">
          <span class="row-senders">{e.sender || e.senderEmail}</span>
          <time class="row-date" dateTime={isoDate(e.timestampMs)}>{listDate(e.timestampMs)}</time>
        </div>
        <div class="row-line2">
          {e.threadId ? (
            <a href="#" class="row-subject" onClick={(ev) => { ev.preventDefault(); ev.stopPropagation(); open(); }}>
              {e.subject || t('list.noSubject')}
            </a>
          ) : (
            <span class="row-subject">{e.subject || t('list.noSubject')}</span>
          )}
        </div>
        {!e.threadId && (
          <div class="row-line3">
            <span class="muted small">{t('search.notDownloaded')} · </span>
            <button class="link-button small" onClick={() => void fetchOlder(accountId)}>{t('list.loadOlder')}</button>
          </div>
        )}
      </div>
    </li>
  );
}

export function ServerResults() {
  const several = accounts.value.length > 1;
  return (
    <section class="server-results" aria-label={t('search.onServer')}>
      <h2 class="group-head">{t('search.onServer')}</h2>
      {serverNote.value && <p class="muted server-note" role="status">{serverNote.value}</p>}
      {serverResults.value.map((s) => {
        const a = accounts.value.find((x) => x.id === s.accountId);
        return (
          <div key={s.accountId} class="server-section" data-server-account={s.accountId}>
            {several && <h3 class="muted small server-account">{a?.displayName || a?.address || s.accountId}</h3>}
            {s.status === 'loading' && <div class="mini-spinner" role="status" aria-label={t('common.loading')} />}
            {s.message && <p class="form-error" role="alert">{s.message}</p>}
            {s.status === 'ok' && s.envelopes.length === 0 && (
              <p class="muted server-empty" role="status">{t('search.nothingOnServer')}</p>
            )}
            <ul class="server-hits">
              {s.envelopes.map((e) => <Hit key={e.id} e={e} accountId={s.accountId} />)}
            </ul>
          </div>
        );
      })}
    </section>
  );
}
