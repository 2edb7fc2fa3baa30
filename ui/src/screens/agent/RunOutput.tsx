// One run's output: JSON lines shown by their type, others as text; "raw" shows every line as it came.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { exitState, type LineItem } from '../../lib/agent/lines';
import type { Run } from '../../stores/agent';

function Item({ item }: { item: LineItem }) {
  switch (item.kind) {
    case 'assistant':
      return <div class="ln ln-assistant"><span class="ln-tag">{t('agent.line.assistant')}</span><p>{item.text}</p></div>;
    case 'tool':
      return <div class="ln ln-tool"><span class="ln-tag">{t('agent.line.tool', { name: item.name ?? '' })}</span><code>{item.text}</code></div>;
    case 'toolResult':
      return <div class={`ln ln-tool-result${item.isError ? ' ln-error' : ''}`}><span class="ln-tag">{t('agent.line.toolResult')}</span><code>{item.text}</code></div>;
    case 'result':
      return <div class={`ln ln-result${item.isError ? ' ln-error' : ''}`}><span class="ln-tag">{t('agent.line.result')}</span><p>{item.text}</p></div>;
    case 'system':
      return <div class="ln ln-system muted"><span class="ln-tag">{t('agent.line.system')}</span>{item.text}</div>;
    case 'other':
      return <div class="ln ln-other muted"><span class="ln-tag">{t('agent.line.other', { type: item.name ?? '' })}</span><code>{item.text}</code></div>;
    default:
      return <div class="ln ln-text"><code>{item.text}</code></div>;
  }
}

export function ExitLine({ run }: { run: Run }) {
  if (!run.exit) return <p class="run-state" role="status"><span class="mini-spinner" aria-hidden="true" /> {t('agent.running')}</p>;
  const s = exitState(run.exit);
  const detail = s.key === 'agent.exit.failed' ? s.error || (s.code !== null ? t('agent.exitCode', { code: s.code }) : t('agent.unknownError')) : '';
  const text = s.key === 'agent.exit.failed' ? t(s.key, { error: detail }) : t(s.key);
  return <p class={`run-state ${s.key === 'agent.exit.finished' ? 'ok' : 'bad'}`} role="status" data-exit={s.key}>{text}</p>;
}

export function RunOutput({ run }: { run: Run }) {
  const [raw, setRaw] = useState(false);
  const pane = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = pane.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [run.lines.length, raw]);
  return (
    <section class="run" aria-label={t('agent.output')} data-run-id={run.runId}>
      <header class="run-head">
        <ExitLine run={run} />
        <label class="check-row small"><input type="checkbox" checked={raw} onChange={(e) => setRaw(e.currentTarget.checked)} />{t('agent.raw')}</label>
      </header>
      <div class="run-lines" ref={pane} role="log" aria-live="polite" tabIndex={0}>
        {run.lines.map((line, i) =>
          raw ? (
            <div key={i} class="ln ln-raw"><code>{line}</code></div>
          ) : (
            run.parsed[i].items.map((item, j) => <Item key={`${i}.${j}`} item={item} />)
          ),
        )}
      </div>
    </section>
  );
}
