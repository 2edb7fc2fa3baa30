// In a narrow window the sidebar folds away; this button in the top bar brings it over the page,
// and a click beside it folds it again.
import { t } from '../i18n';
import { Icon } from './Icon';
import { sidebarOpen } from '../stores/ui';

export function SidebarToggle() {
  return (
    <>
      <button class="icon-button sidebar-toggle" id="sidebar-toggle" aria-controls="sidebar" aria-expanded={sidebarOpen.value}
        aria-label={t('nav.showSidebar')} title={t('nav.showSidebar')}
        onClick={() => (sidebarOpen.value = !sidebarOpen.value)}>
        <Icon name="menu" />
      </button>
      {sidebarOpen.value && <div class="sidebar-scrim" aria-hidden="true" onClick={() => (sidebarOpen.value = false)} />}
    </>
  );
}
