import { afterEach, describe, expect, it } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { makeRows } from '../test/fixtures';
import { openThread } from './thread';
import { readerPrefs, DEFAULT_READER } from './settings';
import { MAX_AVATARS_IN_FLIGHT, requestAvatar, resetAvatarsForTest } from './avatars';
import type { Avatar } from '../ipc/types';

let page: Page | null = null;
afterEach(() => {
  readerPrefs.value = DEFAULT_READER;
  resetAvatarsForTest();
  page?.stop();
  page = null;
});

const avatarOf = () => document.querySelector<HTMLElement>('#reader .message .avatar');
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

// A core whose avatar answers wait until the test releases them.
function heldAnswers(p: Page) {
  const waiting: { email: string; answer: (a: Avatar) => void }[] = [];
  p.core.handle('mail_avatar', ({ email }) => new Promise<Avatar>((answer) => waiting.push({ email, answer })));
  return waiting;
}

describe('sender logos', () => {
  it('with logos off the core is never asked and the page draws initials', async () => {
    page = await openPage({ rows: makeRows(3) });
    await openThread('t1');
    await waitFor(() => expect(avatarOf()?.textContent).toBe('GH'));
    expect(avatarOf()?.dataset.avatar).toBe('local');
    await new Promise((r) => setTimeout(r, 20));
    expect(page.core.callsOf('mail_avatar')).toEqual([]);
  });

  it('with logos on the core is asked once per address; initials show until its logo arrives', async () => {
    page = await openPage({ rows: makeRows(3) });
    readerPrefs.value = { ...readerPrefs.value, senderLogos: true };
    const waiting = heldAnswers(page);
    await openThread('t1');
    await waitFor(() => expect(page!.core.callsOf('mail_avatar')).toEqual([{ email: 'grace@navy.example', name: 'Grace Hopper' }]));
    expect(avatarOf()?.textContent).toBe('GH');
    waiting[0].answer({ kind: 'logo', dataUrl: PNG });
    await waitFor(() => expect(document.querySelector<HTMLImageElement>('#reader .message img.avatar')?.src).toBe(PNG));
    // Another conversation from the same sender, and back: the page's cache answers.
    await openThread('t2');
    await openThread('t1');
    await waitFor(() => expect(document.querySelector('#reader .message img.avatar')).not.toBeNull());
    expect(page.core.callsOf('mail_avatar').filter((a) => a.email === 'grace@navy.example')).toHaveLength(1);
  });

  it('shows the initials the core answers, and none of its logos once logos are turned off', async () => {
    page = await openPage({ rows: makeRows(3) });
    readerPrefs.value = { ...readerPrefs.value, senderLogos: true };
    page.core.handle('mail_avatar', ({ email }): Avatar => (email.startsWith('grace') ? { kind: 'logo', dataUrl: PNG } : { kind: 'initials', initials: 'AT' }));
    await openThread('t2');
    await waitFor(() => expect(avatarOf()?.dataset.avatar).toBe('initials'));
    expect(avatarOf()?.textContent).toBe('AT');
    await openThread('t1');
    await waitFor(() => expect(document.querySelector('#reader .message img.avatar')).not.toBeNull());
    readerPrefs.value = { ...readerPrefs.value, senderLogos: false };
    await waitFor(() => expect(avatarOf()?.dataset.avatar).toBe('local'));
    expect(document.querySelector('#reader .message img')).toBeNull();
  });

  it(`keeps at most ${MAX_AVATARS_IN_FLIGHT} asks in flight and asks the rest as answers come`, async () => {
    page = await openPage({ rows: makeRows(3) });
    const waiting = heldAnswers(page);
    const senders = Array.from({ length: 7 }, (_, i) => `s${i}@firm${i}.example`);
    for (const s of [...senders, senders[0]]) requestAvatar(s, '');
    await waitFor(() => expect(waiting).toHaveLength(MAX_AVATARS_IN_FLIGHT));
    await new Promise((r) => setTimeout(r, 20));
    expect(waiting).toHaveLength(MAX_AVATARS_IN_FLIGHT);
    for (let i = 0; i < MAX_AVATARS_IN_FLIGHT; i++) waiting[i].answer({ kind: 'initials', initials: 'S' });
    await waitFor(() => expect(waiting).toHaveLength(senders.length));
    expect(waiting.map((w) => w.email)).toEqual(senders);
  });

  it('a refused ask leaves the initials and is asked again by a later reader', async () => {
    page = await openPage({ rows: makeRows(3) });
    readerPrefs.value = { ...readerPrefs.value, senderLogos: true };
    page.core.failures.set('mail_avatar', 'mail_not_started');
    await openThread('t1');
    await waitFor(() => expect(page!.core.callsOf('mail_avatar')).toHaveLength(1));
    expect(avatarOf()?.textContent).toBe('GH');
    page.core.failures.delete('mail_avatar');
    page.core.handle('mail_avatar', (): Avatar => ({ kind: 'logo', dataUrl: PNG }));
    await openThread('t2');
    await openThread('t1');
    await waitFor(() => expect(document.querySelector('#reader .message img.avatar')).not.toBeNull());
  });
});
