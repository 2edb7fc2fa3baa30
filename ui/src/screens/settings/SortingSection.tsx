// Tabs and rules: custom tabs and the rule editor over the one classify-item list, with
// "Apply to existing mail" as a dry run first, then an undoable apply.
import { useState } from 'preact/hooks';
import { t, type TextKey } from '../../i18n';
import { classifyItems, saveClassifyItems } from '../../stores/settings';
import { settings as api } from '../../ipc/compose';
import { mail } from '../../ipc/mail';
import { showToast } from '../../stores/toasts';
import { useAction } from './useAction';
import { customTabs } from './CustomTabButtons';
import { accounts, mailboxes } from '../../stores/accounts';
import type { SettingsItem } from '../../ipc/types';

interface TabValue { id: string; name: string; senders: string[]; domains: string[] }
interface RuleValue { name: string; conditions: { field: string; value: string }[]; actions: { action: string; arg: string | null }[] }

const FIELDS = ['from', 'domain', 'to', 'subject_contains', 'is_newsletter'];
const ACTIONS = ['move_to_folder', 'add_label', 'put_in_tab', 'mark_read', 'skip_inbox', 'mark_priority', 'block'];
const NEEDS_ARG = new Set(['move_to_folder', 'add_label', 'put_in_tab']);
export const MAX_SORTING_TABS = 3;

// put_in_tab takes a tab ("custom:<id>" for a custom one); the folder actions take a mailbox id.
function argChoices(action: string): { value: string; label: string }[] {
  if (action === 'put_in_tab') {
    return [
      ...(['personal', 'newsletters', 'notifications'] as const).map((k) => ({ value: k, label: t(`tab.${k}` as TextKey) })),
      ...customTabs().map((c) => ({ value: `custom:${c.id}`, label: c.name })),
    ];
  }
  return accounts.value.flatMap((a) =>
    (mailboxes.value[a.id] ?? []).map((b) => ({ value: b.id, label: accounts.value.length > 1 ? `${a.address} · ${b.path}` : b.path })));
}

const list = (text: string) => text.split(',').map((s) => s.trim()).filter(Boolean);

function uuid(): string {
  return crypto.randomUUID();
}

function TabEditor({ item, onSave, onRemove }: { item: SettingsItem; onSave: (v: TabValue) => void; onRemove: () => void }) {
  const v = item.value as TabValue;
  const [name, setName] = useState(v.name);
  const [senders, setSenders] = useState(v.senders.join(', '));
  const [domains, setDomains] = useState(v.domains.join(', '));
  const id = (k: string) => `tab-${item.id}-${k}`;
  return (
    <div class="settings-card" data-item-id={item.id}>
      <div class="setting-row"><label for={id('name')}>{t('settings.sorting.tabName')}</label>
        <input id={id('name')} type="text" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></div>
      <div class="setting-row"><label for={id('senders')}>{t('settings.sorting.tabSenders')}</label>
        <input id={id('senders')} type="text" value={senders} onInput={(e) => setSenders((e.target as HTMLInputElement).value)} /></div>
      <div class="setting-row"><label for={id('domains')}>{t('settings.sorting.tabDomains')}</label>
        <input id={id('domains')} type="text" value={domains} onInput={(e) => setDomains((e.target as HTMLInputElement).value)} /></div>
      <div class="setting-row">
        <button class="button primary" onClick={() => onSave({ id: v.id, name: name.trim(), senders: list(senders), domains: list(domains) })}>{t('settings.sorting.save')}</button>
        <button class="button" onClick={onRemove}>{t('settings.sorting.remove')}</button>
      </div>
    </div>
  );
}

function RuleEditor({ item, saved, onSave, onRemove, onMove }: {
  item: SettingsItem; saved: boolean; onSave: (v: RuleValue) => Promise<boolean>; onRemove: () => void; onMove: (d: number) => void;
}) {
  const v = item.value as RuleValue;
  const [rule, setRule] = useState<RuleValue>(v);
  const [matches, setMatches] = useState<number | null>(null);
  const act = useAction();
  const id = (k: string) => `rule-${item.id}-${k}`;
  const setCond = (i: number, c: Partial<RuleValue['conditions'][0]>) =>
    setRule({ ...rule, conditions: rule.conditions.map((x, j) => (j === i ? { ...x, ...c } : x)) });
  const setAct = (i: number, c: Partial<RuleValue['actions'][0]>) =>
    setRule({ ...rule, actions: rule.actions.map((x, j) => (j === i ? { ...x, ...c } : x)) });
  const dryRun = async () => {
    if (!saved || JSON.stringify(rule) !== JSON.stringify(v)) {
      if (!(await onSave(rule))) return;
    }
    const r = await act.run(() => api.applyRuleExisting(item.id, true));
    if (r) setMatches(r.count);
  };
  const apply = async () => {
    const r = await act.run(() => api.applyRuleExisting(item.id, false));
    setMatches(null);
    if (!r) return;
    showToast({
      kind: 'info', text: t('settings.sorting.applied', { n: r.count }), untilMs: Date.now() + 8000,
      action: r.opIds.length ? { label: t('common.undo'), run: () => void Promise.all(r.opIds.map((o) => mail.undoOp(o))).catch(() => undefined) } : undefined,
    });
  };
  return (
    <div class="settings-card" data-item-id={item.id}>
      <div class="setting-row"><label for={id('name')}>{t('settings.sorting.ruleName')}</label>
        <input id={id('name')} type="text" value={rule.name} onInput={(e) => setRule({ ...rule, name: (e.target as HTMLInputElement).value })} /></div>
      <p class="hint">{t('settings.sorting.when')}</p>
      {rule.conditions.map((c, i) => (
        <div class="rule-line" key={i}>
          <select aria-label={t('settings.sorting.when')} value={c.field} onChange={(e) => setCond(i, { field: (e.target as HTMLSelectElement).value })}>
            {FIELDS.map((f) => <option key={f} value={f}>{t(`settings.sorting.field.${f}` as TextKey)}</option>)}
          </select>
          {c.field !== 'is_newsletter' && (
            <input type="text" aria-label={t('settings.sorting.value')} value={c.value} onInput={(e) => setCond(i, { value: (e.target as HTMLInputElement).value })} />
          )}
        </div>
      ))}
      <p class="hint">{t('settings.sorting.then')}</p>
      {rule.actions.map((a, i) => (
        <div class="rule-line" key={i}>
          <select aria-label={t('settings.sorting.then')} value={a.action} onChange={(e) => setAct(i, { action: (e.target as HTMLSelectElement).value })}>
            {ACTIONS.map((x) => <option key={x} value={x}>{t(`settings.sorting.action.${x}` as TextKey)}</option>)}
          </select>
          {NEEDS_ARG.has(a.action) && (
            <select aria-label={t('settings.sorting.arg')} value={a.arg ?? ''} onChange={(e) => setAct(i, { arg: (e.target as HTMLSelectElement).value })}>
              <option value="" />
              {argChoices(a.action).map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
            </select>
          )}
        </div>
      ))}
      <div class="setting-row">
        <button class="button primary" onClick={() => void onSave(rule)}>{t('settings.sorting.save')}</button>
        <button class="button rule-dry-run" disabled={act.busy} onClick={() => void dryRun()}>{t('settings.sorting.applyExisting')}</button>
        <button class="button" aria-label={t('settings.sorting.moveUp')} onClick={() => onMove(-1)}>↑</button>
        <button class="button" aria-label={t('settings.sorting.moveDown')} onClick={() => onMove(1)}>↓</button>
        <button class="button" onClick={onRemove}>{t('settings.sorting.remove')}</button>
      </div>
      {matches !== null && (
        <div class="setting-row" role="status">
          <span class="rule-matches">{t('settings.sorting.matches', { n: matches })}</span>
          <button class="button primary rule-apply" onClick={() => void apply()}>{t('settings.sorting.apply')}</button>
        </div>
      )}
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
    </div>
  );
}

export function SortingSection() {
  const act = useAction();
  const [drafts, setDrafts] = useState<SettingsItem[]>([]);
  const stored = classifyItems.value;
  const items = [...stored, ...drafts.filter((d) => !stored.some((s) => s.id === d.id))];
  const tabs = items.filter((i) => i.kind === 'custom_tab');
  const rules = items.filter((i) => i.kind === 'rule');

  const save = async (item: SettingsItem, value: unknown): Promise<boolean> => {
    const next = { ...item, value };
    const has = stored.some((s) => s.id === item.id);
    const ok = await act.run(async () => {
      await saveClassifyItems(has ? stored.map((s) => (s.id === item.id ? next : s)) : [...stored, next]);
      return true;
    });
    if (!ok) return false;
    setDrafts((ds) => ds.filter((d) => d.id !== item.id));
    return true;
  };
  const remove = async (item: SettingsItem) => {
    setDrafts((ds) => ds.filter((d) => d.id !== item.id));
    if (stored.some((s) => s.id === item.id)) await act.run(() => saveClassifyItems(stored.filter((s) => s.id !== item.id)));
  };
  const move = async (item: SettingsItem, delta: number) => {
    const i = stored.findIndex((s) => s.id === item.id);
    const j = i + delta;
    if (i < 0 || j < 0 || j >= stored.length) return;
    const next = [...stored];
    [next[i], next[j]] = [next[j], next[i]];
    await act.run(() => saveClassifyItems(next));
  };
  const addTab = () => {
    if (tabs.length >= MAX_SORTING_TABS) {
      act.setError(t('settings.sorting.tooManyTabs'));
      return;
    }
    const id = uuid();
    setDrafts((ds) => [...ds, { id, kind: 'custom_tab', value: { id, name: '', senders: [], domains: [] }, position: items.length }]);
  };
  const addRule = () => {
    const id = uuid();
    setDrafts((ds) => [...ds, { id, kind: 'rule', value: { name: '', conditions: [{ field: 'from', value: '' }], actions: [{ action: 'put_in_tab', arg: 'personal' }] }, position: items.length }]);
  };
  return (
    <>
      {act.error && <p class="inline-error" role="alert">{act.error}</p>}
      <h3>{t('settings.sorting.tabs')}</h3>
      {tabs.map((it) => <TabEditor key={it.id} item={it} onSave={(v) => void save(it, v)} onRemove={() => void remove(it)} />)}
      <button class="button" onClick={addTab}>{t('settings.sorting.addTab')}</button>
      <h3>{t('settings.sorting.rules')}</h3>
      {rules.map((it) => (
        <RuleEditor key={it.id} item={it} saved={stored.some((s) => s.id === it.id)} onSave={(v) => save(it, v)}
          onRemove={() => void remove(it)} onMove={(d) => void move(it, d)} />
      ))}
      <button class="button" onClick={addRule}>{t('settings.sorting.addRule')}</button>
    </>
  );
}
