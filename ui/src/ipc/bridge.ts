// The page's side of the native bridge (window.__TEVRA__). Tests and the browser dev mode
// install a fake core with setBridge; nothing outside ipc/ and stores/ imports this file.

export interface Channel {
  id: number;
  onmessage: (message: unknown) => void;
  toJSON(): string;
}

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; id: number; payload: unknown }) => void): Promise<() => void>;
  Channel: new (onmessage?: (message: unknown) => void) => Channel;
}

declare global {
  interface Window {
    __TEVRA__?: Bridge;
  }
}

let installed: Bridge | null = null;

export function setBridge(bridge: Bridge | null): void {
  installed = bridge;
}

export function hasBridge(): boolean {
  return installed !== null || (typeof window !== 'undefined' && window.__TEVRA__ !== undefined);
}

function bridge(): Bridge {
  const b = installed ?? window.__TEVRA__;
  if (!b) throw 'bridge_missing';
  return b;
}

export function rawInvoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return bridge().invoke(command, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function newChannel(onmessage: (message: unknown) => void): Channel {
  const B = bridge().Channel;
  return new B(onmessage);
}

export function listen(
  event: string,
  handler: (event: { event: string; id: number; payload: unknown }) => void,
): Promise<() => void> {
  return bridge().listen(event, handler);
}

// Window and app plugins: failures are ignored, the page works without them.
export function plugin(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return rawInvoke(`plugin:${name}`, args).catch(() => undefined);
}
