import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../../test/harness';
// Loaded up front so the page's own lazy import finds it ready.
import './AgentPage';
import { navigate } from '../../stores/router';
import { resetAgentForTest, runs, MAX_LINES, appendLine } from '../../stores/agent';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  resetAgentForTest();
});

const DI = '0b6f9a53-3f7e-4a4e-9a55-4f0c2d1e8b10';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

async function openAgent(opts: { dis?: boolean; key?: boolean; check?: () => string } = {}): Promise<Page> {
  const p = await openPage();
  page = p;
  const keys = new Set<string>(opts.key === false ? [] : [DI]);
  if (opts.dis !== false) p.core.store.set('u:local-test/agent.dis', [{ diId: DI, name: 'Helper' }]);
  p.core.handle('di_runner_device', () => 'build-box');
  p.core.handle('di_runner_check', opts.check ?? (() => '2.1.0 (Claude Code)'));
  p.core.handle('di_runner_has_key', ({ diId }) => keys.has(diId));
  p.core.handle('di_runner_set_key', ({ diId, key }) => {
    if (!key.startsWith('rk_')) throw "That isn't a runner key.";
    keys.add(diId);
    return null;
  });
  p.core.handle('di_runner_folder', () => null);
  p.core.handle('di_runner_start', () => null);
  p.core.handle('di_runner_stop', () => true);
  navigate('/agent');
  await waitFor(() => expect(p.container.querySelector('.agent-page [aria-busy]')).toBeNull());
  await waitFor(() => expect(p.container.querySelector('.agent-page')).not.toBeNull());
  return p;
}

const btn = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

describe('agent runner page', () => {
  it('asks for a D.I. first, refuses a bad key with the core\'s sentence, then takes a good one', async () => {
    const p = await openAgent({ dis: false, key: false });
    await waitFor(() => expect(p.container.textContent).toContain('Add a D.I. to run its agent here.'));
    // The page says what a D.I. is before asking for one.
    expect(document.getElementById('di-about')?.textContent).toMatch(/^A D\.I\. is an assistant you set up in your Tevra account\./);
    fireEvent.input(p.container.querySelector('[name="diId"]')!, { target: { value: DI } });
    fireEvent.input(p.container.querySelector('[name="runnerKey"]')!, { target: { value: 'nope' } });
    fireEvent.submit(p.container.querySelector('[name="diId"]')!.closest('form')!);
    await waitFor(() => expect(p.container.querySelector('[role="alert"]')?.textContent).toBe("That isn't a runner key."));
    fireEvent.input(p.container.querySelector('[name="runnerKey"]')!, { target: { value: 'rk_live_1' } });
    fireEvent.submit(p.container.querySelector('[name="diId"]')!.closest('form')!);
    await waitFor(() => expect(p.container.querySelector('[name="prompt"]')).not.toBeNull());
    expect(p.container.textContent).toContain('Runs on build-box · agent 2.1.0 (Claude Code)');
    expect(document.getElementById('di-about')).not.toBeNull();
    expect(p.core.store.get('u:local-test/agent.dis')).toEqual([{ diId: DI, name: DI }]);
    // The key is never shown back.
    expect(p.container.innerHTML).not.toContain('rk_live_1');
  });

  it('shows the check\'s sentence when the agent is missing', async () => {
    const p = await openAgent({ check: () => { throw "Claude Code isn't installed on this computer."; } });
    await waitFor(() => expect(p.container.querySelector('.agent-setup [role="alert"]')?.textContent).toBe("Claude Code isn't installed on this computer."));
    expect(p.container.querySelector('[name="claudePath"]')).not.toBeNull();
  });

  it('starts a run, streams its lines, stops it and continues the session', async () => {
    const p = await openAgent();
    await waitFor(() => expect(p.container.querySelector('[name="prompt"]')).not.toBeNull());
    fireEvent.input(p.container.querySelector('[name="prompt"]')!, { target: { value: 'Tidy the inbox' } });
    key('Enter', { ctrlKey: true });
    await waitFor(() => expect(p.core.callsOf('di_runner_start').length).toBe(1));
    const { req } = p.core.callsOf('di_runner_start')[0] as { req: Record<string, unknown> };
    expect(req).toMatchObject({ diId: DI, prompt: 'Tidy the inbox', timeoutMinutes: 30, useProjectFolder: false });
    expect(req.runId).toMatch(UUID);
    expect(req.wakeId).toMatch(UUID);
    expect(req.runId).not.toBe(req.wakeId);
    expect('claudePath' in req || 'resumeSessionId' in req).toBe(false);

    const runId = req.runId as string;
    p.core.emitApp('di-runner://line', { runId, line: '{"type":"system","subtype":"init","session_id":"sess-7"}' });
    p.core.emitApp('di-runner://line', { runId, line: '{"type":"assistant","message":{"content":[{"type":"text","text":"Archiving 3 threads."}]}}' });
    p.core.emitApp('di-runner://line', { runId: 'another-run', line: 'not mine' });
    await waitFor(() => expect(p.container.querySelector('.ln-assistant')?.textContent).toContain('Archiving 3 threads.'));
    expect(p.container.textContent).not.toContain('not mine');
    fireEvent.click(p.container.querySelector('.run-head input[type="checkbox"]')!);
    await waitFor(() => expect(p.container.querySelectorAll('.ln-raw').length).toBe(2));

    key('.', { ctrlKey: true });
    await waitFor(() => expect(p.core.callsOf('di_runner_stop')).toEqual([{ runId }]));
    p.core.emitApp('di-runner://exit', { runId, code: 1, timedOut: false, killed: true, error: null });
    await waitFor(() => expect(p.container.querySelector('[data-exit]')?.textContent).toBe('Stopped'));

    fireEvent.click(btn('Continue'));
    await waitFor(() => expect(p.core.callsOf('di_runner_start').length).toBe(2));
    expect((p.core.callsOf('di_runner_start')[1] as { req: Record<string, unknown> }).req.resumeSessionId).toBe('sess-7');
  });

  it.each([
    [{ code: null, timedOut: true, killed: false, error: null }, 'Timed out'],
    [{ code: 0, timedOut: false, killed: false, error: null }, 'Finished'],
    [{ code: 2, timedOut: false, killed: false, error: 'Error: bad flag --x' }, 'Failed: Error: bad flag --x'],
    [{ code: 3, timedOut: false, killed: false, error: null }, 'Failed: exit code 3'],
  ])('an exit %o reads "%s"', async (exit, text) => {
    const p = await openAgent();
    await waitFor(() => expect(p.container.querySelector('[name="prompt"]')).not.toBeNull());
    fireEvent.input(p.container.querySelector('[name="prompt"]')!, { target: { value: 'Go' } });
    fireEvent.submit(p.container.querySelector('[name="prompt"]')!.closest('form')!);
    await waitFor(() => expect(p.core.callsOf('di_runner_start').length).toBe(1));
    const runId = (p.core.callsOf('di_runner_start')[0] as { req: { runId: string } }).req.runId;
    p.core.emitApp('di-runner://exit', { runId, ...exit });
    await waitFor(() => expect(p.container.querySelector('[data-exit]')?.textContent).toBe(text));
  });

  it('keeps the last 5 000 lines of a long run', () => {
    runs.value = [{ runId: 'r', diId: DI, lines: [], parsed: [], dropped: 0, sessionId: null, exit: null }];
    for (let i = 0; i < MAX_LINES + 3; i++) appendLine('r', `line ${i}`);
    const [r] = runs.value;
    expect([r.lines.length, r.lines[0], r.dropped, r.parsed.length, r.parsed[0].items[0].text]).toEqual([MAX_LINES, 'line 3', 3, MAX_LINES, 'line 3']);
  });
});
