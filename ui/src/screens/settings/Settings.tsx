// Settings: one section per route (/settings/:section), with its own controls and errors.
import { t, type TextKey } from '../../i18n';
import { route, navigate } from '../../stores/router';
import { AccountsSection } from './AccountsSection';
import { ReadingSection } from './ReadingSection';
import { SortingSection } from './SortingSection';
import { StorageSection } from './StorageSection';
import { WindowSection, PrivacySection } from './WindowSection';
import { UpdatesSection } from './UpdatesSection';
import './settings.css';

const SECTIONS: { id: string; label: TextKey; body: () => preact.JSX.Element }[] = [
  { id: 'accounts', label: 'settings.section.accounts', body: AccountsSection },
  { id: 'reading', label: 'settings.section.reading', body: ReadingSection },
  { id: 'sorting', label: 'settings.section.sorting', body: SortingSection },
  { id: 'storage', label: 'settings.section.storage', body: StorageSection },
  { id: 'window', label: 'settings.section.window', body: WindowSection },
  { id: 'privacy', label: 'settings.section.privacy', body: PrivacySection },
  { id: 'updates', label: 'settings.section.updates', body: UpdatesSection },
];

export function isSettingsRoute(path: string): boolean {
  return path.startsWith('/settings');
}

export function Settings() {
  const id = route.value.path.split('/')[2] ?? 'accounts';
  const current = SECTIONS.find((s) => s.id === id) ?? SECTIONS[0];
  const Body = current.body;
  return (
    <div class="settings-page">
      <nav class="settings-nav" aria-label={t('settings.title')}>
        <h1>{t('settings.title')}</h1>
        <ul>
          {SECTIONS.map((s) => (
            <li key={s.id}>
              <a href={`/settings/${s.id}`} aria-current={s === current ? 'page' : undefined}
                onClick={(e) => { e.preventDefault(); navigate(`/settings/${s.id}`); }}>{t(s.label)}</a>
            </li>
          ))}
        </ul>
        <button class="link-button" onClick={() => navigate('/mail/u/inbox')}>{t('settings.backToMail')}</button>
      </nav>
      <main class="settings-body" aria-labelledby="settings-heading">
        <h2 id="settings-heading">{t(current.label)}</h2>
        <Body />
      </main>
    </div>
  );
}
