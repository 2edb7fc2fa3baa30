// Categories, projects and rules. Deleting asks first; nothing cascades, so entries that named a
// deleted category show as uncategorised.
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { Dialog } from '../../components/Dialog';
import { timeData, saveCategory, removeCategory, saveProject, removeProject, saveRule, removeRule, newBase } from '../../stores/time';
import type { MatchType } from '../../ipc/time';

const COLORS = ['#2f6fd6', '#15803d', '#c2410c', '#9333ea', '#be123c', '#0e7490'];
const MATCH: MatchType[] = ['app', 'keyword', 'window_title'];

function Confirm({ name, onYes, onClose }: { name: string; onYes: () => void; onClose: () => void }) {
  return (
    <Dialog title={t('time.delete')} onClose={onClose}>
      <p>{t('time.confirmDelete', { name })}</p>
      <div class="row-actions">
        <button class="button" onClick={onClose}>{t('common.cancel')}</button>
        <button class="button primary" onClick={() => { onYes(); onClose(); }}>{t('time.delete')}</button>
      </div>
    </Dialog>
  );
}

export function TimeSetup() {
  const { categories, projects, rules } = timeData.value;
  const [cat, setCat] = useState('');
  const [proj, setProj] = useState('');
  const [matchType, setMatchType] = useState<MatchType>('app');
  const [matchValue, setMatchValue] = useState('');
  const [ruleCat, setRuleCat] = useState('');
  const [confirm, setConfirm] = useState<{ name: string; run: () => void } | null>(null);
  const catName = (id: string) => categories.find((c) => c.id === id)?.name ?? t('time.uncategorised');
  const live = <T extends { deletedAt: string | null }>(l: T[]) => l.filter((r) => !r.deletedAt);

  return (
    <aside class="time-setup">
      <section aria-labelledby="cat-h">
        <h2 id="cat-h" class="nav-heading">{t('time.categories')}</h2>
        <ul class="plain-list">
          {live(categories).map((c) => (
            <li key={c.id}><span class="chip-dot" style={{ background: c.color }} aria-hidden="true" />{c.name}
              <button class="icon-button small" aria-label={`${t('time.delete')} ${c.name}`} onClick={() => setConfirm({ name: c.name, run: () => void removeCategory(c.id) })}>×</button></li>
          ))}
        </ul>
        <form class="inline-form" onSubmit={(e) => {
          e.preventDefault();
          if (!cat.trim()) return;
          void saveCategory({ ...newBase(), name: cat.trim(), color: COLORS[categories.length % COLORS.length], icon: '', productivityScore: 0, position: String(categories.length).padStart(4, '0') });
          setCat('');
        }}>
          <label class="inline-field"><span class="sr-only">{t('time.name')}</span><input name="categoryName" placeholder={t('time.name')} value={cat} onInput={(e) => setCat(e.currentTarget.value)} /></label>
          <button class="button small" type="submit">{t('time.add')}</button>
        </form>
      </section>
      <section aria-labelledby="proj-h">
        <h2 id="proj-h" class="nav-heading">{t('time.projects')}</h2>
        <ul class="plain-list">
          {live(projects).map((p) => (
            <li key={p.id}><span class="chip-dot" style={{ background: p.color }} aria-hidden="true" />{p.name}
              <button class="icon-button small" aria-label={`${t('time.delete')} ${p.name}`} onClick={() => setConfirm({ name: p.name, run: () => void removeProject(p.id) })}>×</button></li>
          ))}
        </ul>
        <form class="inline-form" onSubmit={(e) => {
          e.preventDefault();
          if (!proj.trim()) return;
          void saveProject({ ...newBase(), name: proj.trim(), color: COLORS[(projects.length + 3) % COLORS.length], clientName: '', budgetHours: null, linkedTaskProjectId: null });
          setProj('');
        }}>
          <label class="inline-field"><span class="sr-only">{t('time.name')}</span><input name="projectName" placeholder={t('time.name')} value={proj} onInput={(e) => setProj(e.currentTarget.value)} /></label>
          <button class="button small" type="submit">{t('time.add')}</button>
        </form>
      </section>
      <section aria-labelledby="rule-h">
        <h2 id="rule-h" class="nav-heading">{t('time.rules')}</h2>
        <ul class="plain-list">
          {live(rules).map((r) => (
            <li key={r.id}>
              <span>{MATCH.includes(r.matchType as MatchType) ? t(`time.match.${r.matchType as MatchType}`) : r.matchType}: “{r.matchValue}” → {catName(r.categoryId)}</span>
              <button class="icon-button small" aria-label={`${t('time.delete')} ${r.matchValue}`} onClick={() => setConfirm({ name: r.matchValue, run: () => void removeRule(r.id) })}>×</button>
            </li>
          ))}
        </ul>
        <form class="inline-form wrap" onSubmit={(e) => {
          e.preventDefault();
          if (!matchValue.trim() || !ruleCat) return;
          void saveRule({ ...newBase(), categoryId: ruleCat, matchType, matchValue: matchValue.trim(), isAiGenerated: false, confidence: 1 });
          setMatchValue('');
        }}>
          <label class="inline-field"><span class="sr-only">{t('time.matchType')}</span>
            <select name="matchType" value={matchType} onChange={(e) => setMatchType(e.currentTarget.value as MatchType)}>
              {MATCH.map((m) => <option key={m} value={m}>{t(`time.match.${m}`)}</option>)}
            </select>
          </label>
          <label class="inline-field"><span class="sr-only">{t('time.matchValue')}</span><input name="matchValue" placeholder={t('time.matchValue')} value={matchValue} onInput={(e) => setMatchValue(e.currentTarget.value)} /></label>
          <label class="inline-field"><span class="sr-only">{t('time.category')}</span>
            <select name="ruleCategory" value={ruleCat} onChange={(e) => setRuleCat(e.currentTarget.value)}>
              <option value="">{t('time.category')}</option>
              {live(categories).map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
            </select>
          </label>
          <button class="button small" type="submit">{t('time.add')}</button>
        </form>
      </section>
      {confirm && <Confirm name={confirm.name} onYes={confirm.run} onClose={() => setConfirm(null)} />}
    </aside>
  );
}
