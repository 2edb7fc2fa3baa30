import { t } from '../../i18n';
import { splitDuration } from '../../lib/time/entries';

export function duration(secs: number): string {
  const { h, m } = splitDuration(secs);
  return h ? t('time.duration', { h, m }) : t('time.durationMin', { m });
}

export const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
