// One composer, in the dock or below the conversation it answers: fields, attachments, autosave
// status, send and discard.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t, size } from '../../i18n';
import { accounts } from '../../stores/accounts';
import {
  edit, send, closeComposer, discard, saveNow, setAccount, isEmptyDoc, nearSizeLimit, attachedBytes, sizeLimits, type Composer as C,
} from '../../stores/compose';
import { pickFiles, stageFiles, removeAttachment, staging } from '../../stores/attachments';
import { RecipientField } from './RecipientField';
import { CopyRefusedLine } from './DraftsView';
import { Dialog } from '../../components/Dialog';
import { settleFocus } from '../../keyboard/focus';
import { focusOnOpen, type FieldPlace } from '../../stores/composerFocus';

function SaveStatus({ c }: { c: C }) {
  const text =
    c.save === 'saving' ? t('compose.saving') : c.save === 'saved' ? t('compose.saved') : c.save === 'failed' ? t('compose.notSaved') : '';
  return (
    <span class="save-status muted" role="status" aria-live="polite">
      {text}
      {c.save === 'failed' && <button type="button" class="link-button" onClick={() => void saveNow(c.key)}>{t('common.retry')}</button>}
    </span>
  );
}

// Saved here, but the server won't keep its copy in Drafts yet.
function CopyRefused({ c }: { c: C }) {
  if (!c.copyRefused || c.save === 'gone') return null;
  return <CopyRefusedLine refused={c.copyRefused} />;
}

// A reply or forward opens with the original below an empty first line. Until the text is edited,
// the first focus and the first click put the caret on that line, above the quote, wherever the
// click landed (the quote fills the field, so a click into it is where a reply starts by habit).
function useCaretAboveQuote(text: string) {
  const opened = useRef(text);
  const done = useRef({ focus: false, click: false });
  // A caret the user had placed (a composer opened again where it was) stays where it is.
  const keepCaret = () => {
    done.current = { focus: true, click: true };
  };
  const place = (el: HTMLTextAreaElement) => {
    if (!opened.current || el.value !== opened.current) return;
    el.setSelectionRange(0, 0);
    el.scrollTop = 0;
  };
  return {
    keepCaret,
    onFocus: (el: HTMLTextAreaElement) => {
      if (done.current.focus) return;
      done.current.focus = true;
      // After a click that brought the focus has put the caret where it landed.
      setTimeout(() => place(el), 0);
    },
    onClick: (el: HTMLTextAreaElement) => {
      if (done.current.click) return;
      done.current.click = true;
      place(el);
    },
  };
}

// Puts the focus where the user was writing: the field and its caret, or the body where the field is
// not on the page or not known.
function focusPlace(root: HTMLElement, body: HTMLTextAreaElement | null, key: number, place: FieldPlace): void {
  const named = place.field && root.querySelector<HTMLElement>(`#compose-${key}-${place.field}`);
  const el = named && !(named as HTMLInputElement).disabled ? named : body;
  if (!el) return;
  el.focus();
  if ((el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) && el === named && place.start !== null) {
    const length = el.value.length;
    el.setSelectionRange(Math.min(place.start, length), Math.min(place.end ?? place.start, length));
  }
}

export function Composer({ c, inline = false }: { c: C; inline?: boolean }) {
  const refocus = focusOnOpen.value?.key === c.key ? focusOnOpen.value : null;
  const [showCc, setShowCc] = useState(
    c.doc.cc.length + c.doc.bcc.length > 0 || refocus?.place.field === 'cc' || refocus?.place.field === 'bcc');
  const caret = useCaretAboveQuote(c.doc.text);
  const root = useRef<HTMLElement>(null);
  const body = useRef<HTMLTextAreaElement>(null);
  const startInBody = c.doc.to.length > 0 && c.save === 'new';
  useLayoutEffect(() => {
    // Written below the conversation: brought into view without hiding what it answers more than needed.
    if (inline) root.current?.scrollIntoView?.({ block: 'nearest' });
    // Recipients known (a reply): the words come next. The autofocus attribute alone only acts on page
    // load. Taken as the composer is drawn, so it never takes focus back from where the user went.
    if (startInBody) body.current?.focus();
  }, [inline]);
  // Opened again where the user was writing when the page went: the keys typed next land there.
  useLayoutEffect(() => {
    if (!refocus || !root.current) return;
    focusOnOpen.value = null;
    caret.keepCaret();
    focusPlace(root.current, body.current, c.key, refocus.place);
  }, [refocus]);
  // Sent, closed or discarded, it takes the focus with it.
  useEffect(() => () => settleFocus(), []);
  const [confirm, setConfirm] = useState(false);
  const [dragging, setDragging] = useState(false);
  const disabled = c.save === 'loading' || c.save === 'gone';
  const busy = (staging.value[c.key] ?? 0) > 0;
  const id = (name: string) => `compose-${c.key}-${name}`;
  const title = c.doc.subject.trim() || t('compose.title');

  const askDiscard = () => {
    if (isEmptyDoc(c.doc)) void discard(c.key);
    else setConfirm(true);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') {
      e.preventDefault();
      e.stopPropagation();
      if (!disabled && !busy) void send(c.key);
    } else if ((e.ctrlKey || e.metaKey) && e.shiftKey && (e.key === 'D' || e.key === 'd')) {
      e.preventDefault();
      e.stopPropagation();
      askDiscard();
    } else if (e.key === 'Escape' && !confirm) {
      e.stopPropagation();
      void closeComposer(c.key);
    }
  };

  const limit = sizeLimits.value[c.accountId];
  return (
    <section
      ref={root}
      class={`composer${inline ? ' inline' : ''}${dragging ? ' dragging' : ''}`}
      aria-label={title}
      data-composer={c.key}
      onKeyDown={onKeyDown}
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes('Files')) {
          e.preventDefault();
          setDragging(true);
        }
      }}
      onDragLeave={(e) => e.currentTarget === e.target && setDragging(false)}
      onDrop={(e) => {
        setDragging(false);
        const files = e.dataTransfer?.files;
        if (files && files.length) {
          e.preventDefault();
          void stageFiles(c.key, [...files]);
        }
      }}
    >
      <header class="composer-head">
        <h2 class="composer-title">{title}</h2>
        <SaveStatus c={c} />
        <button type="button" class="icon-button" aria-label={t('compose.close')} title={t('compose.close')} onClick={() => void closeComposer(c.key)}>×</button>
      </header>
      {c.save === 'loading' && <div class="skeleton composer-skeleton" aria-busy="true">{t('compose.loading')}</div>}
      {c.error && <div class="error-bar" role="alert">{c.error}</div>}
      <CopyRefused c={c} />
      <div class="composer-fields">
        {accounts.value.length > 1 ? (
          <div class="field-row">
            <label for={id('from')} class="field-label">{t('compose.from')}</label>
            <select id={id('from')} value={c.accountId} disabled={disabled} onChange={(e) => setAccount(c.key, (e.target as HTMLSelectElement).value)}>
              {accounts.value.map((a) => <option key={a.id} value={a.id}>{a.displayName ? `${a.displayName} <${a.address}>` : a.address}</option>)}
            </select>
          </div>
        ) : null}
        <RecipientField id={id('to')} label={t('compose.to')} value={c.doc.to} disabled={disabled}
          autoFocus={c.doc.to.length === 0 && c.save === 'new'} onChange={(to) => edit(c.key, { to })} />
        {showCc ? (
          <>
            <RecipientField id={id('cc')} label={t('compose.cc')} value={c.doc.cc} disabled={disabled} onChange={(cc) => edit(c.key, { cc })} />
            <RecipientField id={id('bcc')} label={t('compose.bcc')} value={c.doc.bcc} disabled={disabled} onChange={(bcc) => edit(c.key, { bcc })} />
          </>
        ) : (
          <button type="button" class="link-button cc-toggle" onClick={() => setShowCc(true)}>{t('compose.showCcBcc')}</button>
        )}
        <div class="field-row">
          <label for={id('subject')} class="field-label">{t('compose.subject')}</label>
          <input id={id('subject')} type="text" value={c.doc.subject} disabled={disabled}
            onInput={(e) => edit(c.key, { subject: (e.target as HTMLInputElement).value })} />
        </div>
        <textarea
          id={id('body')}
          ref={body}
          class="composer-body"
          aria-label={t('compose.body')}
          value={c.doc.text}
          disabled={disabled}
          autoFocus={startInBody}
          onFocus={(e) => caret.onFocus(e.currentTarget as HTMLTextAreaElement)}
          onClick={(e) => caret.onClick(e.currentTarget as HTMLTextAreaElement)}
          onInput={(e) => edit(c.key, { text: (e.target as HTMLTextAreaElement).value })}
          onPaste={(e) => {
            const files = e.clipboardData?.files;
            if (files && files.length) {
              e.preventDefault();
              void stageFiles(c.key, [...files]);
            }
          }}
        />
      </div>
      {(c.doc.attachments.length > 0 || busy) && (
        <ul class="attachment-list" aria-label={t('compose.attach')}>
          {c.doc.attachments.map((a) => (
            <li key={a.id} class="chip attachment">
              <span>{a.filename}</span>
              {c.sizes[a.id] !== undefined && <span class="muted"> {size(c.sizes[a.id])}</span>}
              <button type="button" class="chip-x" aria-label={t('compose.removeAttachment', { name: a.filename })} onClick={() => void removeAttachment(c.key, a.id)}>×</button>
            </li>
          ))}
          {busy && <li class="muted" role="status">{t('compose.staging')}</li>}
        </ul>
      )}
      {nearSizeLimit(c) && limit !== undefined && (
        <p class="warning" role="status">{t('compose.sizeWarn', { size: size(attachedBytes(c)), limit: size(limit) })}</p>
      )}
      {c.notAttached.length > 0 && <p class="warning">{t('compose.notAttached', { list: c.notAttached.join(', ') })}</p>}
      {dragging && <div class="drop-hint" aria-hidden="true">{t('compose.dropHere')}</div>}
      <footer class="composer-foot">
        <button type="button" class="button primary" disabled={disabled || busy} aria-keyshortcuts="Control+Enter" title={`${t('compose.send')} (Ctrl+Enter)`}
          onClick={() => void send(c.key)}>{t('compose.send')}</button>
        <button type="button" class="button" disabled={disabled} onClick={() => void pickFiles(c.key)}>{t('compose.attach')}</button>
        <span class="spacer" />
        <button type="button" class="link-button" disabled={c.save === 'loading'} aria-keyshortcuts="Control+Shift+D"
          title={`${t('compose.discard')} (Ctrl+Shift+D)`} onClick={askDiscard}>{t('compose.discard')}</button>
      </footer>
      {confirm && (
        <Dialog title={t('compose.discardConfirm')} onClose={() => setConfirm(false)}>
          <p>{t('compose.discardLead')}</p>
          <div class="form-actions">
            <button type="button" class="button" onClick={() => setConfirm(false)}>{t('common.cancel')}</button>
            <button type="button" class="button danger" onClick={() => { setConfirm(false); void discard(c.key); }}>{t('compose.discard')}</button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
