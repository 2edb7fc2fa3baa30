// The focus session in the header: a start form, or the countdown with Stop. A session that
// reaches its target ends itself.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { activeFocus, startFocus, endFocus, timeData } from '../../stores/time';
import { showToast } from '../../stores/toasts';

function left(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  const p = (n: number) => String(n).padStart(2, '0');
  return `${Math.floor(s / 60)}:${p(s % 60)}`;
}

export function FocusBar() {
  const focus = activeFocus.value;
  const [now, setNow] = useState(Date.now());
  const [label, setLabel] = useState('');
  const [minutes, setMinutes] = useState(25);
  const [categoryId, setCategoryId] = useState('');

  useEffect(() => {
    if (!focus) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [focus?.id]);

  const endsAt = focus ? Date.parse(focus.startTime) + focus.targetMinutes * 60_000 : 0;
  // The clock ticks from the session's own start, never from an older reading.
  const current = focus ? Math.max(now, Date.parse(focus.startTime)) : now;
  useEffect(() => {
    if (focus && current >= endsAt) {
      void endFocus(focus, endsAt).then(() => showToast({ kind: 'info', text: t('time.focusDone') }));
    }
  }, [focus?.id, current >= endsAt]);

  if (focus) {
    return (
      <div class="focus-bar" role="timer" aria-label={t('time.focus')}>
        <strong>{focus.label || t('time.focus')}</strong>
        <span class="focus-left">{t('time.focusLeft', { time: left(endsAt - current) })}</span>
        <button class="button small" onClick={() => void endFocus(focus)}>{t('time.focusStop')}</button>
      </div>
    );
  }
  return (
    <form
      class="focus-bar"
      aria-label={t('time.focus')}
      onSubmit={(e) => {
        e.preventDefault();
        void startFocus(label.trim(), minutes, categoryId || null);
      }}
    >
      <label class="inline-field"><span class="sr-only">{t('time.focusLabel')}</span>
        <input name="focusLabel" placeholder={t('time.focusLabel')} value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
      </label>
      <label class="inline-field"><span class="sr-only">{t('time.focusMinutes')}</span>
        <input name="focusMinutes" type="number" min={1} max={600} value={minutes} onInput={(e) => setMinutes(Math.max(1, Number(e.currentTarget.value) || 1))} />
      </label>
      <label class="inline-field"><span class="sr-only">{t('time.category')}</span>
        <select name="focusCategory" value={categoryId} onChange={(e) => setCategoryId(e.currentTarget.value)}>
          <option value="">{t('time.none')}</option>
          {timeData.value.categories.filter((c) => !c.deletedAt).map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select>
      </label>
      <button class="button small" type="submit">{t('time.focusStart')}</button>
    </form>
  );
}
