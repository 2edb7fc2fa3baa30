// Drafts: every stored draft, newest first; a queued one reads "Sending…".
import { useEffect, useState } from 'preact/hooks';
import { t, listDate, secondsTime } from '../../i18n';
import { copyRefusalReason } from '../../i18n/composeErrors';
import { humanize } from '../../ipc/errors';
import { listDrafts, listsVersion, openDraft } from '../../stores/compose';
import type { CopyRefusal, DraftRecord } from '../../ipc/types';
import './compose.css';

// Why the draft's copy isn't on the server, and when it is tried again.
export function CopyRefusedLine({ refused }: { refused: CopyRefusal }) {
  const reason = copyRefusalReason(refused.error);
  return (
    <p class="muted small copy-refused" role="note">
      {t('drafts.copyRefusedWhy', { reason, time: secondsTime(refused.retryAtMs) })}
    </p>
  );
}

export function DraftsView() {
  const [drafts, setDrafts] = useState<DraftRecord[] | null>(null);
  const [error, setError] = useState<{ text: string; raw: string } | null>(null);
  const version = listsVersion.value;
  const load = () =>
    listDrafts().then(
      (d) => {
        setDrafts(d);
        setError(null);
      },
      (e) => setError(humanize(e)),
    );
  useEffect(() => void load(), [version]);
  return (
    <section class="mail-list-view" aria-labelledby="drafts-title">
      <h1 id="drafts-title">{t('drafts.title')}</h1>
      {error && (
        <div class="error-bar" role="alert">
          {error.text} <button class="link-button" onClick={() => void load()}>{t('common.retry')}</button>
        </div>
      )}
      {drafts && drafts.length === 0 && <p class="empty-note">{t('drafts.empty')}</p>}
      {drafts && drafts.length > 0 && (
        <ul class="plain-list" id="drafts-list">
          {drafts.map((d) => (
            <li key={d.id} data-draft-id={d.id}>
              <button class="row-button" onClick={() => void openDraft(d.id)}>
                <span class="title ellipsis">{d.doc.subject || t('compose.noSubject')}</span>
                <span class="muted ellipsis"> · {d.doc.to.length ? t('drafts.to', { list: d.doc.to.join(', ') }) : d.doc.text.slice(0, 80)}</span>
              </button>
              {d.queued && <span class="state-chip">{t('drafts.sending')}</span>}
              {!d.queued && d.doc.lastError && <span class="state-chip danger" title={d.doc.lastError}>{t('drafts.failed')}</span>}
              {d.copyRefused && <span class="state-chip" title={d.copyRefused.error}>{t('drafts.copyRefused')}</span>}
              <span class="muted small">{listDate(d.updatedAtMs)}</span>
              {d.copyRefused && <CopyRefusedLine refused={d.copyRefused} />}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
