// The sources list: a toggle and colour per source, its loading or error chip, Reconnect, remove.
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { humanize } from '../../ipc/errors';
import { cal } from '../../ipc/calendar';
import { CALENDAR_ERRORS, needsReconnect } from '../../i18n/pageErrors';
import { sources, updateSource, dropSource, type Source } from '../../stores/calendarSources';
import { sourceState, forgetSourceEvents, loadSource } from '../../stores/calendar';
import { showToast } from '../../stores/toasts';

function ErrorChip({ source, onReconnect }: { source: Source; onReconnect: (s: Source) => void }) {
  const [open, setOpen] = useState(false);
  const err = sourceState.value[source.id]?.error;
  if (!err) return null;
  const h = humanize(err, CALENDAR_ERRORS);
  return (
    <div class="source-error" role="alert">
      <span>{h.text}</span>
      {needsReconnect(h.raw) ? (
        <button class="link-button" onClick={() => onReconnect(source)}>{t('cal.reconnect')}</button>
      ) : (
        <button class="link-button" onClick={() => void loadSource(source)}>{t('common.retry')}</button>
      )}
      <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>
      {open && <code class="detail">{h.raw}</code>}
    </div>
  );
}

async function remove(s: Source): Promise<void> {
  // The core forgets the secret only where it keeps one for this source alone.
  if (s.kind === 'ics') await cal.icsDeleteFeed(s.feedId).catch(() => undefined);
  if (s.kind === 'caldav' && !sources.value.some((o) => o.id !== s.id && o.kind === 'caldav' && o.serverUrl === s.serverUrl && o.username === s.username)) {
    await cal.caldavDeleteCredentials(s.serverUrl, s.username).catch(() => undefined);
  }
  forgetSourceEvents(s.id);
  await dropSource(s.id);
}

function BookingToggle({ s }: { s: Extract<Source, { kind: 'google' }> }) {
  const [error, setError] = useState<unknown>(null);
  return (
    <>
      <span class="muted small">{t('cal.usedForBooking')}</span>
      <label class="check-row small">
        <input
          type="checkbox"
          checked={s.booking}
          onChange={async (e) => {
            const on = e.currentTarget.checked;
            setError(null);
            try {
              if (on) {
                await cal.googlePublishBookingToken(s.accountId);
                showToast({ kind: 'info', text: t('cal.bookingPublished') });
              }
              await updateSource(s.id, { booking: on });
            } catch (err) {
              setError(err);
            }
          }}
        />
        {t('cal.useForBooking')}
      </label>
      {error !== null && <span class="source-error" role="alert">{humanize(error, CALENDAR_ERRORS).text}</span>}
    </>
  );
}

export function SourcesPanel({ onAdd, onReconnect }: { onAdd: () => void; onReconnect: (s: Source) => void }) {
  return (
    <section class="sources" aria-labelledby="sources-heading">
      <h2 id="sources-heading" class="nav-heading">{t('cal.sources')}</h2>
      <ul class="source-list">
        {sources.value.map((s) => {
          const st = sourceState.value[s.id];
          return (
            <li key={s.id} class="cal-source" data-source-id={s.id}>
              <div class="source-row">
                <label class="check-row">
                  <input
                    type="checkbox"
                    checked={s.enabled}
                    aria-label={t('cal.show', { name: s.name })}
                    onChange={(e) => {
                      const enabled = e.currentTarget.checked;
                      void updateSource(s.id, { enabled }).then(() => (enabled ? loadSource({ ...s, enabled }) : undefined));
                    }}
                  />
                  <input
                    type="color"
                    class="source-color"
                    value={s.color}
                    aria-label={`${s.name} ${t('time.color')}`}
                    onChange={(e) => void updateSource(s.id, { color: e.currentTarget.value })}
                  />
                  <span class="ellipsis" title={s.name}>{s.name}</span>
                </label>
                {st?.loading && <span class="shimmer" role="status" aria-label={t('cal.loadingSource', { name: s.name })} />}
                <button class="icon-button small" aria-label={`${t('cal.remove')} ${s.name}`} title={t('cal.remove')} onClick={() => void remove(s)}>×</button>
              </div>
              {s.kind === 'google' && <BookingToggle s={s} />}
              {s.kind === 'outlook' && s.calendars.length > 1 && (
                <ul class="sub-calendars">
                  {s.calendars.map((c) => (
                    <li key={c.id}>
                      <label class="check-row small">
                        <input
                          type="checkbox"
                          checked={!s.hidden.includes(c.id)}
                          onChange={(e) => {
                            const hidden = e.currentTarget.checked ? s.hidden.filter((h) => h !== c.id) : [...s.hidden, c.id];
                            void updateSource(s.id, { hidden });
                          }}
                        />
                        {c.name}
                      </label>
                    </li>
                  ))}
                </ul>
              )}
              <ErrorChip source={s} onReconnect={onReconnect} />
            </li>
          );
        })}
      </ul>
      <button class="button small" onClick={onAdd}>+ {t('cal.add')}</button>
    </section>
  );
}
