// The current workspace: the page's own setting, the user's id until one is chosen.
import { store } from '../ipc/mail';
import { session, userNamespace } from './session';

export function userId(): string {
  return session.value?.user.id ?? 'local';
}

export async function currentWorkspace(): Promise<string> {
  const saved = await store.get<string>(userNamespace(), 'workspace.current').catch(() => null);
  return typeof saved === 'string' && saved ? saved : userId();
}
