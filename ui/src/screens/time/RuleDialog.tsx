// "Make rule from this entry": the entry's app (or title) proposed, a category chosen.
import { useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { t } from '../../i18n';
import { ruleFromEntry } from '../../lib/time/entries';
import type { MatchType, TimeEntryRecord } from '../../ipc/time';
import { timeData, saveRule, newBase } from '../../stores/time';
import { showToast } from '../../stores/toasts';

export function RuleDialog({ entry, onClose }: { entry: TimeEntryRecord; onClose: () => void }) {
  const proposed = ruleFromEntry(entry) ?? { matchType: 'keyword', matchValue: '' };
  const [matchType, setMatchType] = useState(proposed.matchType as MatchType);
  const [matchValue, setMatchValue] = useState(proposed.matchValue);
  const cats = timeData.value.categories.filter((c) => !c.deletedAt);
  const [categoryId, setCategoryId] = useState(entry.categoryId && cats.some((c) => c.id === entry.categoryId) ? entry.categoryId : cats[0]?.id ?? '');
  return (
    <Dialog title={t('time.makeRule')} onClose={onClose}>
      <form onSubmit={async (e) => {
        e.preventDefault();
        if (!categoryId || !matchValue.trim()) return;
        if (await saveRule({ ...newBase(), categoryId, matchType, matchValue: matchValue.trim(), isAiGenerated: false, confidence: 1 })) {
          showToast({ kind: 'info', text: t('time.ruleMade') });
          onClose();
        }
      }}>
        <label class="field"><span>{t('time.matchType')}</span>
          <select name="matchType" value={matchType} onChange={(e) => setMatchType(e.currentTarget.value as MatchType)}>
            {(['app', 'keyword', 'window_title'] as const).map((m) => <option key={m} value={m}>{t(`time.match.${m}`)}</option>)}
          </select>
        </label>
        <label class="field"><span>{t('time.matchValue')}</span>
          <input name="matchValue" value={matchValue} onInput={(e) => setMatchValue(e.currentTarget.value)} />
        </label>
        <label class="field"><span>{t('time.category')}</span>
          <select name="category" value={categoryId} onChange={(e) => setCategoryId(e.currentTarget.value)}>
            {cats.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
        </label>
        <button class="button primary" type="submit" disabled={!categoryId}>{t('time.save')}</button>
      </form>
    </Dialog>
  );
}
