// The page's side of the bridge: the native shim (window.__TEVRA__) carries every call.

export interface TevraBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (event: { event: string; id: number; payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __TEVRA__?: TevraBridge;
  }
}

function bridge(): TevraBridge {
  const b = window.__TEVRA__;
  if (!b) throw new Error('The Tevra bridge is missing: open this page inside Tevra.');
  return b;
}

// Resolves with the command's answer; rejects with its error string.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(command, args);
}

export function listen(event: string, handler: (event: { event: string; id: number; payload: unknown }) => void): Promise<() => void> {
  return bridge().listen(event, handler);
}
