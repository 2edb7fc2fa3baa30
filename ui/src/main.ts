import './style.css';
import { invoke } from './ipc';
import { humanError } from './errors';

interface AccountView {
  id: string;
  address: string;
  displayName?: string | null;
  provider: string;
  hue: number;
  syncState: string;
}

interface BundleManifest {
  version: string;
  build: number;
}

const $ = (id: string) => document.getElementById(id)!;

function showWindow(): void {
  // The skeleton is already in the document. Not in requestAnimationFrame: a hidden webview
  // draws no frames, so the callback would wait for the window that it is meant to show.
  setTimeout(() => {
    invoke('plugin:window|show').catch(() => undefined);
  }, 0);
}

async function showVersion(): Promise<void> {
  try {
    const res = await fetch('/bundle-manifest.json');
    const manifest = (await res.json()) as BundleManifest;
    $('version').textContent = `Tevra ${manifest.version} (build ${manifest.build})`;
    document.documentElement.dataset.uiVersion = manifest.version;
  } catch {
    $('version').textContent = 'Tevra';
  }
}

function renderAccounts(accounts: AccountView[]): void {
  const list = $('accounts');
  list.replaceChildren();
  for (const a of accounts) {
    const item = document.createElement('li');
    item.className = 'account';
    const chip = document.createElement('span');
    chip.className = 'chip';
    chip.style.background = `hsl(${a.hue} 60% 50%)`;
    const name = document.createElement('span');
    name.textContent = a.displayName || a.address;
    item.append(chip, name);
    list.append(item);
  }
  $('status').textContent = accounts.length === 0 ? 'No mail accounts yet.' : `${accounts.length} account(s)`;
}

async function showAccounts(): Promise<void> {
  const status = $('status');
  try {
    renderAccounts(await invoke<AccountView[]>('mail_list_accounts'));
  } catch (err) {
    const { text, detail } = humanError(err);
    status.setAttribute('role', 'alert');
    status.textContent = text;
    const details = document.createElement('code');
    details.className = 'detail';
    details.id = 'error-detail';
    details.textContent = detail;
    status.append(' ', details);
  }
}

async function start(): Promise<void> {
  showWindow();
  await Promise.all([showVersion(), showAccounts()]);
  $('app').setAttribute('aria-busy', 'false');
  document.documentElement.dataset.ready = '1';
}

void start();
