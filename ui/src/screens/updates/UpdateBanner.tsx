// The quiet banner of a ready or withdrawn web bundle.
import { t } from '../../i18n';
import { lastCheck, bannerHidden, applyUpdate } from '../../stores/bundle';

export function UpdateBanner() {
  const c = lastCheck.value;
  if (!c || bannerHidden.value) return null;
  if (c.status !== 'ready' && c.status !== 'clear' && c.status !== 'native_update_required') return null;
  return (
    <div class="update-banner" role="status" id="update-banner">
      <span>{c.status === 'ready' ? t('bundle.ready') : c.status === 'clear' ? t('bundle.withdrawn') : t('bundle.nativeRequired')}</span>
      {c.status !== 'native_update_required' && (
        <button class="button small primary" id="update-apply" onClick={() => void applyUpdate()}>
          {c.status === 'ready' ? t('bundle.restart') : t('bundle.switch')}
        </button>
      )}
      <button class="button small" onClick={() => (bannerHidden.value = true)}>{t('bundle.later')}</button>
    </div>
  );
}
