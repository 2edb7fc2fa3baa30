import { describe, expect, it } from 'vitest';
import { parseLine, exitState } from './lines';

describe('agent output lines', () => {
  it.each([
    ['plain text', 'Compiling…', [{ kind: 'text', text: 'Compiling…' }], null],
    ['JSON without a type', '{"a":1}', [{ kind: 'text', text: '{"a":1}' }], null],
    ['a JSON array', '[1,2]', [{ kind: 'text', text: '[1,2]' }], null],
    ['the session start', '{"type":"system","subtype":"init","session_id":"s-1","model":"m"}', [{ kind: 'system', text: 'm' }], 's-1'],
    [
      'assistant text and a tool call in one message',
      '{"type":"assistant","session_id":"s-1","message":{"content":[{"type":"text","text":"Looking."},{"type":"tool_use","name":"Read","input":{"file_path":"/a"}}]}}',
      [{ kind: 'assistant', text: 'Looking.' }, { kind: 'tool', name: 'Read', text: '{"file_path":"/a"}' }],
      's-1',
    ],
    [
      'a failed tool result',
      '{"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":[{"type":"text","text":"no such file"}]}]}}',
      [{ kind: 'toolResult', text: 'no such file', isError: true }],
      null,
    ],
    ['the result', '{"type":"result","subtype":"success","result":"Done.","is_error":false,"session_id":"s-1"}', [{ kind: 'result', text: 'Done.', isError: false }], 's-1'],
    ['an unknown record', '{"type":"rate_limit","wait":3}', [{ kind: 'other', name: 'rate_limit', text: '{"type":"rate_limit","wait":3}' }], null],
  ])('%s', (_n, line, items, sessionId) => {
    const got = parseLine(line);
    expect(got.items).toEqual(items);
    expect(got.sessionId).toBe(sessionId);
  });

  it('shortens a huge tool input', () => {
    const line = JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', name: 'Write', input: { text: 'x'.repeat(5000) } }] } });
    expect(parseLine(line).items[0].text.length).toBeLessThanOrEqual(401);
  });
});

describe('run exit states', () => {
  it.each([
    [{ code: 0, timedOut: false, killed: false, error: null }, { key: 'agent.exit.finished' }],
    [{ code: 1, timedOut: false, killed: true, error: null }, { key: 'agent.exit.stopped' }],
    [{ code: null, timedOut: true, killed: false, error: 'slow' }, { key: 'agent.exit.timedOut' }],
    [{ code: 2, timedOut: false, killed: false, error: 'boom: bad flag' }, { key: 'agent.exit.failed', error: 'boom: bad flag', code: 2 }],
    [{ code: 3, timedOut: false, killed: false, error: null }, { key: 'agent.exit.failed', error: null, code: 3 }],
  ])('%o', (exit, want) => {
    expect(exitState({ runId: 'r', ...exit })).toEqual(want);
  });
});
