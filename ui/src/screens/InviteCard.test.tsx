import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { makeRows } from '../test/fixtures';
import { openThread, closeThread } from '../stores/thread';
import { resetRsvpsForTest } from '../stores/rsvps';
import { toasts } from '../stores/toasts';

let page: Page | null = null;
afterEach(() => {
  resetRsvpsForTest();
  page?.stop();
  page = null;
});

// t1 is a one-message conversation carrying an invitation (message m1-0).
async function openInvite(myStatus: string | null = null): Promise<Page> {
  const rows = makeRows(3);
  rows[0] = { ...rows[0], hasInvite: true, messageCount: 1 };
  const p = await openPage({ rows });
  p.core.handle('mail_get_invite', (args) => {
    const v = p.core.defaultAnswer('mail_get_invite', args) as Awaited<ReturnType<typeof p.core.defaultAnswer<'mail_get_invite'>>>;
    return v && { ...v, myStatus };
  });
  page = p;
  await openThread('t1');
  await waitFor(() => expect(card()).not.toBeNull());
  return p;
}

const card = () => document.querySelector<HTMLElement>('#reader .invite');
const answerText = () => card()?.querySelector('.invite-answer')?.textContent ?? null;
const pressed = () => [...card()!.querySelectorAll<HTMLButtonElement>('[aria-pressed="true"]')].map((b) => b.textContent);
const press = (answer: string) => fireEvent.click(card()!.querySelector(`[data-rsvp="${answer}"]`)!);
const rsvps = (p: Page) => p.core.callsOf('mail_rsvp').map((a) => a.answer);

async function reopen(): Promise<void> {
  closeThread();
  await waitFor(() => expect(card()).toBeNull());
  await openThread('t1');
  await waitFor(() => expect(card()).not.toBeNull());
}

describe('an invitation says its answer', () => {
  it('says "Accepted" at once, after reopening, and after the page starts again', async () => {
    const p = await openInvite();
    expect(answerText()).toBeNull();
    expect(pressed()).toEqual([]);
    press('accept');
    await waitFor(() => expect(answerText()).toBe('Your answer: Accepted'));
    expect(pressed()).toEqual(['Accept']);
    expect(rsvps(p)).toEqual(['accept']);
    await reopen();
    await waitFor(() => expect(answerText()).toBe('Your answer: Accepted'));
    // A new page load reads the record back from the user's local store.
    resetRsvpsForTest();
    await reopen();
    await waitFor(() => expect(answerText()).toBe('Your answer: Accepted'));
    expect(pressed()).toEqual(['Accept']);
  });

  it('can be changed, and pressing the answer already given sends nothing', async () => {
    const p = await openInvite();
    press('accept');
    await waitFor(() => expect(pressed()).toEqual(['Accept']));
    press('decline');
    await waitFor(() => expect(answerText()).toBe('Your answer: Declined'));
    expect(pressed()).toEqual(['Decline']);
    press('decline');
    press('maybe');
    await waitFor(() => expect(answerText()).toBe('Your answer: Maybe'));
    expect(rsvps(p)).toEqual(['accept', 'decline', 'maybe']);
  });

  it.each([
    ['ACCEPTED', 'Your answer: Accepted', ['Accept']],
    ['TENTATIVE', 'Your answer: Maybe', ['Maybe']],
    ['DECLINED', 'Your answer: Declined', ['Decline']],
  ])('the stored invitation\'s own %s reads "%s"', async (status, text, buttons) => {
    await openInvite(status);
    await waitFor(() => expect(answerText()).toBe(text));
    expect(pressed()).toEqual(buttons);
  });

  it('drops its record once the stored invitation says the same', async () => {
    const p = await openInvite();
    press('accept');
    await waitFor(() => expect(p.core.store.get('u:local-test/mail.rsvpAnswers')).toEqual({ 't1/m1-0': { answer: 'accept', previous: null } }));
    p.core.handle('mail_get_invite', (args) => ({ ...(p.core.defaultAnswer('mail_get_invite', args) as object), myStatus: 'ACCEPTED' }) as never);
    await reopen();
    await waitFor(() => expect(p.core.store.get('u:local-test/mail.rsvpAnswers')).toEqual({}));
    expect(answerText()).toBe('Your answer: Accepted');
  });

  it('Undo takes the reply back: the earlier answer returns and the reply draft goes', async () => {
    const p = await openInvite('TENTATIVE');
    p.core.handle('mail_undo_send', () => ({ draftId: 'draft-rsvp' }));
    p.core.handle('mail_discard_draft', () => null);
    press('accept');
    await waitFor(() => expect(answerText()).toBe('Your answer: Accepted'));
    toasts.value[0].action!.run();
    await waitFor(() => expect(answerText()).toBe('Your answer: Maybe'));
    expect(p.core.callsOf('mail_undo_send')).toEqual([{ outboxId: 'out-1' }]);
    expect(p.core.callsOf('mail_discard_draft')).toEqual([{ draftId: 'draft-rsvp' }]);
  });

  it('an Undo too late keeps the answer and says so; a refused reply records nothing', async () => {
    const p = await openInvite();
    p.core.handle('mail_undo_send', () => ({ draftId: null }));
    press('accept');
    await waitFor(() => expect(answerText()).toBe('Your answer: Accepted'));
    toasts.value[0].action!.run();
    await waitFor(() => expect(toasts.value[0]?.text).toBe("Too late, it's being sent."));
    expect(answerText()).toBe('Your answer: Accepted');

    p.core.failures.set('mail_rsvp', 'mail store: invite_not_rsvpable');
    press('decline');
    await waitFor(() => expect(toasts.value[0]?.text).toBe("This invitation can't be answered."));
    expect(answerText()).toBe('Your answer: Accepted');
  });
});
