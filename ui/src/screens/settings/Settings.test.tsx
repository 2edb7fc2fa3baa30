import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, type Page } from '../../test/harness';
import { navigate } from '../../stores/router';
import { classifyItems, windowPrefs, DEFAULT_WINDOW, resendPageSettings, senderNames } from '../../stores/settings';
import { emptyDoc } from '../../stores/compose';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
  classifyItems.value = [];
  windowPrefs.value = DEFAULT_WINDOW;
  senderNames.value = {};
});

const doc = () => document;
async function present<T extends Element>(find: () => T | null): Promise<T> {
  return waitFor(() => {
    const el = find();
    expect(el).not.toBeNull();
    return el!;
  });
}
function button(text: string, root: ParentNode = doc()): HTMLButtonElement {
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}`);
  return b as HTMLButtonElement;
}
function setInput(el: Element, value: string): void {
  fireEvent.input(el, { target: { value } });
}

describe('settings', () => {
  it('page-owned settings are re-sent to the core after a hand-over', async () => {
    page = await openPage();
    const { core } = page;
    core.store.set('u:local-test/settings.window', { confirmBeforeQuit: true, keepInMenuBar: false });
    core.store.set('u:local-test/settings.reader', { undoSendSeconds: 30, senderLogos: true, markReadOnOpen: false, density: 'compact', theme: 'dark' });
    core.store.set('u:local-test/mail.classifyItems', [{ id: 'r1', kind: 'rule', value: {}, position: 0 }]);
    core.calls.length = 0;
    await resendPageSettings();
    expect(core.callsOf('set_confirm_before_quit')).toEqual([{ value: true }]);
    expect(core.callsOf('set_keep_in_menu_bar')).toEqual([{ value: false }]);
    expect(core.callsOf('mail_set_reader_prefs')).toEqual([{ prefs: { undoSendSeconds: 30, senderLogos: true } }]);
    expect(core.callsOf('mail_set_classify_items')).toEqual([{ items: [{ id: 'r1', kind: 'rule', value: {}, position: 0 }] }]);
  });

  it('a window option the core refuses goes back to its stored value', async () => {
    page = await openPage();
    const { core } = page;
    core.failures.set('set_confirm_before_quit', 'confirm_before_quit_lock_poisoned');
    navigate('/settings/window');
    const box = await present(() => doc().getElementById('win-confirm') as HTMLInputElement | null);
    fireEvent.click(box);
    await waitFor(() => expect(doc().querySelector('.inline-error')?.textContent).toBe('Something went wrong.'));
    expect(box.checked).toBe(false);
    expect(core.store.get('u:local-test/settings.window')).toBeUndefined();
    core.failures.delete('set_confirm_before_quit');
    fireEvent.click(box);
    await waitFor(() => expect(core.store.get('u:local-test/settings.window')).toEqual({ confirmBeforeQuit: true, keepInMenuBar: true }));
  });

  it('the name set for an account is kept by the page and becomes the From name of its new drafts', async () => {
    page = await openPage();
    const { core } = page;
    navigate('/settings/accounts');
    // acc-home has no name of its own: without one set, its mail would go out as a bare address.
    expect(emptyDoc('acc-home').fromName).toBeNull();
    const input = await present(() => doc().getElementById('name-acc-home') as HTMLInputElement | null);
    fireEvent.change(input, { target: { value: '  Ada Lovelace ' } });
    await waitFor(() => expect(core.store.get('u:local-test/mail.senderNames')).toEqual({ 'acc-home': 'Ada Lovelace' }));
    expect(emptyDoc('acc-home').fromName).toBe('Ada Lovelace');
    expect(emptyDoc('acc-work').fromName).toBe('Ada Work');
    // Read back after a hand-over, and cleared by emptying the field.
    senderNames.value = {};
    await resendPageSettings();
    expect(emptyDoc('acc-home').fromName).toBe('Ada Lovelace');
    fireEvent.change(input, { target: { value: '' } });
    await waitFor(() => expect(core.store.get('u:local-test/mail.senderNames')).toEqual({}));
    expect(emptyDoc('acc-home').fromName).toBeNull();
  });

  it('a rule is saved before its dry run, then applied with an undo', async () => {
    page = await openPage();
    const { core } = page;
    core.handle('mail_set_classify_items', () => null);
    core.handle('mail_apply_rule_existing', ({ dryRun }) => (dryRun ? { count: 3, opIds: [] } : { count: 3, opIds: ['act-9'] }));
    core.handle('mail_undo_op', () => null);
    navigate('/settings/sorting');
    await waitFor(() => button('Add tab'));
    // Adding a rule while the tab's save is still on its way keeps both.
    fireEvent.click(button('Add tab'));
    setInput(await present(() => doc().querySelector('input[id^="tab-"][id$="-name"]')), 'Navy');
    fireEvent.click(button('Save', doc().querySelector('[data-item-id]')!));
    fireEvent.click(button('Add rule'));
    const name = await present(() => doc().querySelector('input[id^="rule-"][id$="-name"]'));
    await waitFor(() => expect(classifyItems.value.map((i) => i.kind)).toEqual(['custom_tab']));
    expect(doc().querySelector('input[id^="rule-"][id$="-name"]')).not.toBeNull();

    setInput(name, 'Alan');
    setInput(doc().querySelector('.rule-line input[aria-label="Value"]')!, 'alan@b.example');
    fireEvent.click(doc().querySelector('.rule-dry-run')!);
    await waitFor(() => expect(doc().querySelector('.rule-matches')?.textContent).toBe('Matches 3 conversations'));
    const saved = core.callsOf('mail_set_classify_items').slice(-1)[0] as { items: { kind: string; position: number; value: { name?: string } }[] };
    expect(saved.items.map((i) => [i.kind, i.position])).toEqual([['custom_tab', 0], ['rule', 1]]);
    expect(saved.items[1].value.name).toBe('Alan');
    const ruleId = classifyItems.value[1].id;
    expect(core.callsOf('mail_apply_rule_existing')).toEqual([{ ruleId, dryRun: true }]);

    fireEvent.click(doc().querySelector('.rule-apply')!);
    const toast = await present(() => [...doc().querySelectorAll('.toast')].find((t) => t.textContent?.includes('Rule applied to 3 conversations')) ?? null);
    fireEvent.click(button('Undo', toast));
    await waitFor(() => expect(core.callsOf('mail_undo_op')).toEqual([{ opId: 'act-9' }]));
  });
});

describe('custom tabs', () => {
  it('follow the built-in tabs in the strip and on keys 4 to 6', async () => {
    page = await openPage();
    classifyItems.value = [
      { id: 'a', kind: 'custom_tab', value: { id: 'ta', name: 'Navy', senders: [], domains: [] }, position: 0 },
      { id: 'b', kind: 'rule', value: {}, position: 1 },
      { id: 'c', kind: 'custom_tab', value: { id: 'tc', name: 'Film', senders: [], domains: [] }, position: 2 },
    ];
    await waitFor(() => expect([...doc().querySelectorAll('[role="tab"]')].map((t) => t.firstChild?.textContent)).toEqual(
      ['Personal', 'Newsletters', 'Notifications', 'Navy', 'Film']));
    const { key } = await import('../../test/harness');
    const { route } = await import('../../stores/router');
    key('5');
    expect(route.value.query.tab).toBe('custom:tc');
    await waitFor(() => expect(page!.core.callsOf('mail_list_threads').slice(-1)[0]).toMatchObject({ input: { tab: { kind: 'custom', customTabId: 'tc' } } }));
    key('6');
    expect(route.value.query.tab).toBe('custom:tc');
  });
});
