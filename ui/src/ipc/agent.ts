// Agent runner commands and its two app events.
import { call } from './commands';
import { listen } from './bridge';
import type { StartRequest } from './types';
import type { RunExit } from '../lib/agent/lines';

export const agent = {
  device: () => call('di_runner_device', {}),
  check: (claudePath?: string) => call('di_runner_check', { claudePath: claudePath?.trim() ? claudePath.trim() : undefined }),
  setKey: (diId: string, key: string) => call('di_runner_set_key', { diId, key }),
  hasKey: (diId: string) => call('di_runner_has_key', { diId }),
  forgetKey: (diId: string) => call('di_runner_forget_key', { diId }),
  pickFolder: (diId: string) => call('di_runner_pick_folder', { diId }),
  folder: (diId: string) => call('di_runner_folder', { diId }),
  clearFolder: (diId: string) => call('di_runner_clear_folder', { diId }),
  start: (req: StartRequest) => call('di_runner_start', { req }),
  stop: (runId: string) => call('di_runner_stop', { runId }),
};

export function onRunLine(handler: (p: { runId: string; line: string }) => void): Promise<() => void> {
  return listen('di-runner://line', (e) => handler(e.payload as { runId: string; line: string }));
}

export function onRunExit(handler: (p: RunExit) => void): Promise<() => void> {
  return listen('di-runner://exit', (e) => handler(e.payload as RunExit));
}
