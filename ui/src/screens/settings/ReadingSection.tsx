// Reading: undo-send delay, sender logos, mark read on open, density and theme.
import { t, type TextKey } from '../../i18n';
import { readerPrefs, setReaderPref, UNDO_SEND_CHOICES, type ReaderSettings } from '../../stores/settings';
import { useAction } from './useAction';

export function ReadingSection() {
  const act = useAction();
  const p = readerPrefs.value;
  const set = <K extends keyof ReaderSettings>(key: K, value: ReaderSettings[K], el?: HTMLInputElement | HTMLSelectElement) =>
    act.run(() => setReaderPref(key, value)).then(() => {
      // A refused change shows the stored value again.
      if (el) {
        if (el instanceof HTMLInputElement && el.type === 'checkbox') el.checked = readerPrefs.value[key] as boolean;
        else el.value = String(readerPrefs.value[key]);
      }
    });
  return (
    <section class="settings-card">
      <div class="setting-row">
        <label for="pref-undo">{t('settings.reading.undoSend')}</label>
        <select id="pref-undo" value={String(p.undoSendSeconds)}
          onChange={(e) => void set('undoSendSeconds', Number((e.target as HTMLSelectElement).value), e.target as HTMLSelectElement)}>
          {UNDO_SEND_CHOICES.map((n) => <option key={n} value={n}>{t('settings.reading.seconds', { n })}</option>)}
        </select>
      </div>
      <div class="setting-row">
        <label for="pref-logos">{t('settings.reading.senderLogos')}<br /><span class="hint">{t('settings.reading.senderLogosHint')}</span></label>
        <input id="pref-logos" type="checkbox" checked={p.senderLogos}
          onChange={(e) => void set('senderLogos', (e.target as HTMLInputElement).checked, e.target as HTMLInputElement)} />
      </div>
      <div class="setting-row">
        <label for="pref-markread">{t('settings.reading.markRead')}</label>
        <input id="pref-markread" type="checkbox" checked={p.markReadOnOpen}
          onChange={(e) => void set('markReadOnOpen', (e.target as HTMLInputElement).checked, e.target as HTMLInputElement)} />
      </div>
      <div class="setting-row">
        <label for="pref-density">{t('settings.reading.density')}</label>
        <select id="pref-density" value={p.density}
          onChange={(e) => void set('density', (e.target as HTMLSelectElement).value as ReaderSettings['density'], e.target as HTMLSelectElement)}>
          {(['comfortable', 'compact'] as const).map((d) => <option key={d} value={d}>{t(`settings.reading.density.${d}` as TextKey)}</option>)}
        </select>
      </div>
      <div class="setting-row">
        <label for="pref-theme">{t('settings.reading.theme')}</label>
        <select id="pref-theme" value={p.theme}
          onChange={(e) => void set('theme', (e.target as HTMLSelectElement).value as ReaderSettings['theme'], e.target as HTMLSelectElement)}>
          <option value="system">{t('settings.reading.theme.system')}</option>
          <option value="light">{t('theme.light')}</option>
          <option value="dark">{t('theme.dark')}</option>
        </select>
      </div>
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
    </section>
  );
}
