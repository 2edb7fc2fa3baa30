// Adding or editing a manual entry: start, end, description, category and project.
import { useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { t } from '../../i18n';
import { checkForm, entryFromForm, toLocalInput, type EntryForm } from '../../lib/time/entries';
import type { TimeEntryRecord } from '../../ipc/time';
import { timeData, saveEntry, newBase } from '../../stores/time';

export function EntryDialog({ entry, day, onClose }: { entry: TimeEntryRecord | null; day: number; onClose: () => void }) {
  const defaultStart = day + 9 * 3_600_000;
  const [form, setForm] = useState<EntryForm>({
    start: toLocalInput(entry ? Date.parse(entry.startTime) : defaultStart),
    end: toLocalInput(entry ? Date.parse(entry.endTime) : defaultStart + 3_600_000),
    description: entry?.description ?? '',
    categoryId: entry?.categoryId ?? '',
    projectId: entry?.projectId ?? '',
  });
  const [problem, setProblem] = useState<ReturnType<typeof checkForm>>(null);
  const [busy, setBusy] = useState(false);
  const set = (k: keyof EntryForm) => (e: Event) => setForm({ ...form, [k]: (e.currentTarget as HTMLInputElement).value });

  const submit = async (e: Event) => {
    e.preventDefault();
    const p = checkForm(form);
    setProblem(p);
    if (p) return;
    setBusy(true);
    const ok = await saveEntry(entryFromForm(form, entry ?? newBase()));
    setBusy(false);
    if (ok) onClose();
  };

  const { categories, projects } = timeData.value;
  return (
    <Dialog title={entry ? t('time.editEntry') : t('time.addEntry')} onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <div class="two-fields">
          <label class="field"><span>{t('time.start')}</span>
            <input name="start" type="datetime-local" value={form.start} onInput={set('start')} aria-invalid={problem ? 'true' : undefined} />
          </label>
          <label class="field"><span>{t('time.end')}</span>
            <input name="end" type="datetime-local" value={form.end} onInput={set('end')} aria-invalid={problem ? 'true' : undefined} aria-describedby={problem ? 'entry-problem' : undefined} />
          </label>
        </div>
        {problem && <p id="entry-problem" class="form-error" role="alert">{t(problem)}</p>}
        <label class="field"><span>{t('time.description')}</span>
          <input name="description" value={form.description} onInput={set('description')} />
        </label>
        <div class="two-fields">
          <label class="field"><span>{t('time.category')}</span>
            <select name="category" value={form.categoryId} onChange={set('categoryId')}>
              <option value="">{t('time.none')}</option>
              {categories.filter((c) => !c.deletedAt).map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
            </select>
          </label>
          <label class="field"><span>{t('time.project')}</span>
            <select name="project" value={form.projectId} onChange={set('projectId')}>
              <option value="">{t('time.none')}</option>
              {projects.filter((p) => !p.deletedAt).map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
            </select>
          </label>
        </div>
        <button class="button primary" type="submit" disabled={busy}>{t('time.save')}</button>
      </form>
    </Dialog>
  );
}
