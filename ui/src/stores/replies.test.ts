import { beforeEach, describe, expect, it } from 'vitest';
import { replyFields } from './replies';
import { accounts } from './accounts';
import { ACCOUNTS } from '../test/fixtures';
import type { MessageView, ThreadDetail } from '../ipc/types';

const msg = (over: Partial<MessageView>): MessageView => ({
  id: '1', messageId: '<m1@x>', from: { name: 'Grace', email: 'grace@navy.example' }, to: [], cc: [], dateMs: 0,
  subject: 'Plans', snippet: '', unread: false, bodyState: 'full', html: null, text: 'line one\n> older', quoteOffset: null,
  trackerCount: 0, attachments: [], listUnsubscribe: null, hasInvite: false, size: 1000, ...over,
});

function thread(m: MessageView): ThreadDetail {
  return { row: { threadId: 't1', accountId: 'acc-work' } as ThreadDetail['row'], messages: [msg({ messageId: '<m0@x>' }), m], imagesAllowed: false };
}

beforeEach(() => {
  accounts.value = ACCOUNTS;
});

describe('reply fields', () => {
  const incoming = msg({
    to: [{ name: 'Ada', email: 'ADA@work.example' }, { name: 'Alan', email: 'alan@b.example' }],
    cc: [{ name: '', email: 'kj@nasa.example' }, { name: 'Alan again', email: 'Alan@b.example' }],
  });

  it.each([
    ['reply goes to the sender', 'reply', incoming, ['Grace <grace@navy.example>'], []],
    ['reply all adds the others, never the user or a repeat', 'replyAll', incoming,
      ['Grace <grace@navy.example>'], ['Alan <alan@b.example>', 'kj@nasa.example']],
    ['answering one\'s own message goes to its recipients', 'reply',
      msg({ from: { name: 'Ada', email: 'ada@work.example' }, to: [{ name: 'Alan', email: 'alan@b.example' }] }),
      ['Alan <alan@b.example>'], []],
  ] as const)('%s', (_n, kind, m, to, cc) => {
    const f = replyFields(kind, thread(m), m);
    expect(f.to).toEqual(to);
    expect(f.cc).toEqual(cc);
    expect(f.inReplyTo).toBe('<m1@x>');
    expect(f.references).toEqual(['<m0@x>', '<m1@x>']);
  });

  it('prefixes the subject once and quotes the body', () => {
    expect(replyFields('reply', thread(msg({ subject: 'RE: Plans' })), msg({ subject: 'RE: Plans' })).subject).toBe('RE: Plans');
    const f = replyFields('reply', thread(incoming), incoming);
    expect(f.subject).toBe('Re: Plans');
    expect(f.text).toContain('\n> line one\n>> older');
  });

  it('forward starts a new conversation with the original below', () => {
    const f = replyFields('forward', thread(incoming), incoming);
    expect(f).toMatchObject({ subject: 'Fwd: Plans', to: [], cc: [], inReplyTo: null, references: [] });
    expect(f.text).toContain('From: Grace <grace@navy.example>');
    expect(f.text).toContain('line one');
  });
});
