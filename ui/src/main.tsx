import './style.css';
import { render } from 'preact';
import { App } from './screens/App';
import { startApp } from './stores/app';
import { initRouter } from './stores/router';
import { applyTheme } from './stores/theme';
import { applyDensity } from './stores/settings';
import { mirrorBadge } from './stores/counts';
import { wireMailEvents } from './stores/mailEvents';
import { keepRecentPerUser } from './stores/recentActions';
import { mailActions, installKeyboard } from './keyboard/bindings';
import { hasBridge } from './ipc/bridge';

async function boot(): Promise<void> {
  // The browser dev mode runs against the fake core; the built page never contains it.
  if (import.meta.env.DEV && !hasBridge()) {
    const { installFakeCore } = await import('./test/fakeCore');
    const { installFakePages } = await import('./test/fakePages');
    installFakePages(installFakeCore());
  }
  applyTheme();
  applyDensity();
  initRouter();
  mirrorBadge();
  keepRecentPerUser();
  wireMailEvents();
  mailActions();
  installKeyboard();
  render(<App />, document.getElementById('app')!);
  await startApp();
}

void boot();
