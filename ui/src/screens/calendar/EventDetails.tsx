// Time, place, organizer and the join link of one event.
import { Dialog } from '../../components/Dialog';
import { t } from '../../i18n';
import { system } from '../../ipc/mail';
import type { WeekEvent } from '../../lib/calendar/event';

const dateFmt = new Intl.DateTimeFormat(undefined, { dateStyle: 'full' });
const fullFmt = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const timeFmt = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });

function when(e: WeekEvent): string {
  if (e.allDay) {
    const last = new Date(e.end - 1);
    const first = dateFmt.format(e.start);
    return last.toDateString() === new Date(e.start).toDateString() ? first : `${first} – ${dateFmt.format(last)}`;
  }
  const sameDay = new Date(e.start).toDateString() === new Date(e.end).toDateString();
  return `${fullFmt.format(e.start)} – ${sameDay ? timeFmt.format(e.end) : fullFmt.format(e.end)}`;
}

export function EventDetails({ event, onClose }: { event: WeekEvent; onClose: () => void }) {
  return (
    <Dialog title={t('cal.details')} onClose={onClose}>
      <h3 class={`ev-detail-title${event.cancelled ? ' cancelled' : ''}`}>{event.title || t('cal.untitled')}</h3>
      {event.cancelled && <p class="chip">{t('cal.cancelled')}</p>}
      <dl class="ev-detail">
        <dt>{t('cal.when')}</dt>
        <dd>{when(event)}</dd>
        {event.location && (<><dt>{t('cal.where')}</dt><dd>{event.location}</dd></>)}
        {event.organizer && (<><dt>{t('cal.organizer')}</dt><dd>{event.organizer}</dd></>)}
      </dl>
      {event.description && <p class="ev-desc">{event.description}</p>}
      {event.joinUrl && (
        <button class="button primary" onClick={() => void system.openExternalUrl(event.joinUrl).catch(() => undefined)}>
          {t('cal.join')}
        </button>
      )}
    </Dialog>
  );
}
