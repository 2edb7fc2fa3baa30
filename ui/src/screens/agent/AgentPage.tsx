// The agent runner: pick a D.I., set its runner key, choose a project folder, run and watch.
// Ctrl+Enter starts, Ctrl+. stops.
import './agent.css';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { humanize } from '../../ipc/errors';
import { AGENT_ERRORS } from '../../i18n/pageErrors';
import {
  dis, disLoaded, currentDi, device, version, checkError, checking, claudePath, hasKey, folder, runs,
  loadAgent, check, loadDi, addDi, removeDi, setKey, forgetKey, pickFolder, clearFolder, listenRuns, startRun, stopRun,
} from '../../stores/agent';
import { RunOutput } from './RunOutput';

function useAction(): [string | null, (work: () => Promise<unknown>) => Promise<void>] {
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(humanize(e, AGENT_ERRORS).text);
    }
  };
  return [error, run];
}

function Problem({ text }: { text: string | null }) {
  return text ? <p class="form-error" role="alert">{text}</p> : null;
}

function AddDi() {
  const [diId, setDiId] = useState('');
  const [name, setName] = useState('');
  const [key, setKeyText] = useState('');
  const [error, act] = useAction();
  return (
    <form class="agent-card" onSubmit={(e) => { e.preventDefault(); void act(() => addDi({ diId: diId.trim(), name: name.trim() || diId.trim() }, key)); }}>
      <h2>{t('agent.addDi')}</h2>
      <label class="field"><span>{t('agent.diId')}</span><input name="diId" value={diId} onInput={(e) => setDiId(e.currentTarget.value)} /></label>
      <label class="field"><span>{t('agent.diName')}</span><input name="diName" value={name} onInput={(e) => setName(e.currentTarget.value)} /></label>
      <label class="field"><span>{t('agent.key')}</span><input name="runnerKey" type="password" autocomplete="off" value={key} onInput={(e) => setKeyText(e.currentTarget.value)} /></label>
      <Problem text={error} />
      <button class="button primary" type="submit">{t('agent.addDi')}</button>
    </form>
  );
}

function KeyForm() {
  const [key, setKeyText] = useState('');
  const [error, act] = useAction();
  return (
    <form class="agent-card" onSubmit={(e) => { e.preventDefault(); void act(async () => { await setKey(key); setKeyText(''); }); }}>
      <label class="field"><span>{t('agent.key')}</span>
        <input name="runnerKey" type="password" autocomplete="off" value={key} onInput={(e) => setKeyText(e.currentTarget.value)} aria-describedby="key-hint" />
      </label>
      <p id="key-hint" class="muted small">{t('agent.keyHint')}</p>
      <Problem text={error} />
      <button class="button primary" type="submit" disabled={!key}>{t('agent.saveKey')}</button>
    </form>
  );
}

function Setup() {
  return (
    <div class="agent-setup">
      {checking.value ? (
        <p class="muted" role="status">{t('agent.checking')}</p>
      ) : version.value !== null ? (
        <p>{t('agent.runsOn', { device: device.value, version: version.value })}</p>
      ) : checkError.value ? (
        <p class="form-error" role="alert">{humanize(checkError.value, AGENT_ERRORS).text}</p>
      ) : null}
      <form class="inline-form" onSubmit={(e) => { e.preventDefault(); void check(); }}>
        <label class="inline-field grow"><span class="sr-only">{t('agent.programPath')}</span>
          <input name="claudePath" placeholder={t('agent.programPath')} value={claudePath.value} onInput={(e) => (claudePath.value = e.currentTarget.value)} />
        </label>
        <button class="button small" type="submit">{t('agent.check')}</button>
      </form>
    </div>
  );
}

function Runner() {
  const [prompt, setPrompt] = useState('');
  const [timeout, setTimeoutMin] = useState(30);
  const [useFolder, setUseFolder] = useState(false);
  const [error, act] = useAction();
  const [folderError, folderAct] = useAction();
  const mine = runs.value.filter((r) => r.diId === currentDi.value);
  const last = mine[mine.length - 1];
  const running = last && !last.exit ? last : null;
  const resumable = last?.exit ? last.sessionId : null;

  const start = (resume?: string) =>
    act(() => startRun({ prompt, timeoutMinutes: timeout, useProjectFolder: useFolder && folder.value !== null, resumeSessionId: resume }));

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (e.key === 'Enter' && !running) {
        e.preventDefault();
        void start();
      } else if (e.key === '.' && running) {
        e.preventDefault();
        void stopRun(running.runId);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  return (
    <>
      <div class="agent-folder">
        <span>{folder.value ?? t('agent.noFolder')}</span>
        <button class="button small" onClick={() => void folderAct(pickFolder)}>{t('agent.pickFolder')}</button>
        {folder.value && <button class="link-button" onClick={() => void folderAct(clearFolder)}>{t('agent.clearFolder')}</button>}
        {folder.value && (
          <label class="check-row"><input type="checkbox" checked={useFolder} onChange={(e) => setUseFolder(e.currentTarget.checked)} />{t('agent.workIn', { folder: folder.value })}</label>
        )}
        <Problem text={folderError} />
      </div>
      <form class="agent-run" onSubmit={(e) => { e.preventDefault(); void start(); }}>
        <label class="field"><span>{t('agent.prompt')}</span>
          <textarea name="prompt" rows={3} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} aria-keyshortcuts="Control+Enter" />
        </label>
        <div class="inline-form">
          <label class="inline-field"><span>{t('agent.timeout')}</span>
            <input name="timeoutMinutes" type="number" min={1} max={120} value={timeout} onInput={(e) => setTimeoutMin(Number(e.currentTarget.value))} />
          </label>
          <span class="grow" />
          {running ? (
            <button type="button" class="button" aria-keyshortcuts="Control+." onClick={() => void stopRun(running.runId)}>{t('agent.stop')}</button>
          ) : (
            <>
              {resumable && <button type="button" class="button" onClick={() => void start(resumable)}>{t('agent.continue')}</button>}
              <button type="submit" class="button primary" aria-keyshortcuts="Control+Enter">{t('agent.start')}</button>
            </>
          )}
        </div>
        <Problem text={error} />
      </form>
      {last && <RunOutput key={last.runId} run={last} />}
    </>
  );
}

export default function AgentPage() {
  const [keyError, keyAct] = useAction();
  useEffect(() => {
    void listenRuns();
    void loadAgent();
  }, []);
  const id = currentDi.value;
  return (
    <div class="agent-page">
      <header class="time-bar">
        <h1 class="page-title">{t('agent.title')}</h1>
        {dis.value.length > 0 && (
          <label class="inline-field"><span class="sr-only">{t('agent.diName')}</span>
            <select value={id ?? ''} onChange={(e) => { currentDi.value = e.currentTarget.value; void loadDi(); }}>
              {dis.value.map((d) => <option key={d.diId} value={d.diId}>{d.name}</option>)}
            </select>
          </label>
        )}
        <span class="grow" />
        {id && hasKey.value && <button class="link-button" onClick={() => void keyAct(forgetKey)}>{t('agent.forgetKey')}</button>}
        {id && <button class="link-button" onClick={() => void removeDi(id)}>{t('agent.remove')}</button>}
      </header>
      <div class="agent-body">
        <p class="muted small" id="di-about">{t('agent.about')}</p>
        <Problem text={keyError} />
        {!disLoaded.value ? (
          <div class="page-skeleton" aria-busy="true" aria-label={t('common.loading')} />
        ) : !id ? (
          <>
            <p class="empty">{t('agent.noDi')}</p>
            <AddDi />
          </>
        ) : (
          <>
            <Setup />
            {hasKey.value === false ? <KeyForm /> : hasKey.value ? <Runner /> : null}
          </>
        )}
      </div>
    </div>
  );
}
