// Version, UI build and the last bundle check.
import { t } from '../../i18n';
import { lastCheck, checking, checkNow, applyUpdate, UI_BUILD, UI_VERSION } from '../../stores/bundle';

export function UpdatesSection() {
  const c = lastCheck.value;
  return (
    <section class="settings-card">
      <p>{t('settings.updates.version', { version: UI_VERSION, build: UI_BUILD })}</p>
      <div class="setting-row">
        <button class="button" disabled={checking.value} onClick={() => void checkNow()}>
          {checking.value ? t('settings.updates.checking') : t('settings.updates.check')}
        </button>
        {c && (c.status === 'ready' || c.status === 'clear') && (
          <button class="button primary" onClick={() => void applyUpdate()}>{c.status === 'ready' ? t('bundle.restart') : t('bundle.switch')}</button>
        )}
      </div>
      <p class="hint" role="status" id="update-status">
        {c?.status === 'none' && t('settings.updates.none')}
        {c?.status === 'ready' && `${t('bundle.ready')} · ${c.version}`}
        {c?.status === 'clear' && t('bundle.withdrawn')}
        {c?.status === 'native_update_required' && t('bundle.nativeRequired')}
        {c?.status === 'error' && t('settings.updates.error', { message: c.message })}
      </p>
    </section>
  );
}
