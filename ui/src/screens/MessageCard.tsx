// One message of the open conversation: collapsed to its preview line or expanded with the body.
import { useEffect, useState } from 'preact/hooks';
import { t, fullDate, size, type TextKey } from '../i18n';
import { mail, system } from '../ipc/mail';
import { Dialog } from '../components/Dialog';
import { humanize } from '../ipc/errors';
import { READER_ERRORS } from '../i18n/errors';
import { heldFolderText } from '../i18n/folderErrors';
import type { AttachmentFile, AttachmentView, BodyMissing, MessageView } from '../ipc/types';
import { HtmlBody, TextBody } from './MailBody';
import { InviteCard } from './InviteCard';
import { Icon } from '../components/Icon';
import { SenderAvatar } from '../components/SenderAvatar';
import { showToast } from '../stores/toasts';
import { rereadThread } from '../stores/thread';
import type { ReplyKind } from '../stores/replies';

export const BODY_WAIT_MS = 15_000;

// What the reader says of a body the core says is missing and may still come.
const MISSING_TEXT: Record<Exclude<BodyMissing, 'gone' | 'too_large'>, TextKey> = {
  not_sent: 'reader.bodyNotSent',
  offline: 'reader.bodyOffline',
  failed: 'reader.bodyError',
};

const REPLY_BUTTONS: [ReplyKind, TextKey, string][] = [
  ['reply', 'action.reply', 'reply'], ['replyAll', 'action.replyAll', 'replyAll'], ['forward', 'action.forward', 'forward'],
];

function addresses(list: { name: string; email: string }[]): string {
  return list.map((a) => a.name || a.email).join(', ');
}

// Only what the webview shows as it stands opens in place; everything else goes to the save dialog.
function showsInPlace(a: AttachmentView, f: AttachmentFile): boolean {
  return f.dataUrl !== null && a.mime.toLowerCase().startsWith('image/');
}

// Until the file is fetched its size is the server's estimate, and says so.
function AttachmentSize({ a }: { a: AttachmentView }) {
  if (a.sizeExact) return <>{size(a.size)}</>;
  return <span class="size-estimate" title={t('reader.sizeEstimate')}>{t('reader.sizeAbout', { size: size(a.size) })}</span>;
}

function Attachments({ threadId, items }: { threadId: string; items: AttachmentView[] }) {
  const [viewer, setViewer] = useState<{ a: AttachmentView; file: AttachmentFile } | null>(null);
  const fail = (e: unknown) => {
    const h = humanize(e, READER_ERRORS);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  };
  const save = async (a: AttachmentView, known?: AttachmentFile) => {
    try {
      const f = known ?? (await mail.attachmentFile(threadId, a.id));
      const to = await system.saveCopyAs(f.path, a.filename);
      if (to) showToast({ kind: 'info', text: t('reader.savedTo', { path: to }) });
    } catch (e) {
      fail(e);
    }
  };
  const open = async (a: AttachmentView) => {
    try {
      const f = await mail.attachmentFile(threadId, a.id);
      if (showsInPlace(a, f)) setViewer({ a, file: f });
      else await save(a, f);
    } catch (e) {
      fail(e);
    }
  };
  const shown = items.filter((a) => !a.isInline);
  if (shown.length === 0) return null;
  return (
    <div class="attachments" aria-label={t('reader.attachments')}>
      {shown.map((a) => (
        <div key={a.id} class="attachment" data-attachment={a.filename}>
          <button class="attachment-chip" onClick={() => void open(a)}>
            <Icon name="clip" size={14} /> {a.filename} <span class="muted">{a.mime.split('/')[1] ?? a.mime} · <AttachmentSize a={a} /></span>
          </button>
          <button class="icon-button attachment-save" aria-label={t('reader.saveAs', { name: a.filename })}
            title={t('reader.saveAs', { name: a.filename })} onClick={() => void save(a)}>
            <Icon name="download" size={14} />
          </button>
        </div>
      ))}
      {viewer && (
        <Dialog title={viewer.a.filename} onClose={() => setViewer(null)} wide>
          <img class="viewer-image" src={viewer.file.dataUrl!} alt={viewer.a.filename} />
          <div class="form-actions">
            <button class="button" onClick={() => setViewer(null)}>{t('common.close')}</button>
            <button class="button primary" onClick={() => void save(viewer.a, viewer.file)}>{t('reader.save')}</button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

function useCidImages(threadId: string, m: MessageView): Record<string, string> {
  const [map, setMap] = useState<Record<string, string>>({});
  useEffect(() => {
    if (!m.html || !/cid:/i.test(m.html)) return;
    const inline = m.attachments.filter((a) => a.contentId);
    let alive = true;
    Promise.all(
      inline.map((a) => mail.attachmentFile(threadId, a.id).then((f) => [a.contentId!.replace(/^<|>$/g, ''), f.dataUrl] as const, () => null)),
    ).then((pairs) => {
      if (!alive) return;
      const out: Record<string, string> = {};
      for (const p of pairs) if (p && p[1]) out[p[0]] = p[1];
      setMap(out);
    });
    return () => {
      alive = false;
    };
  }, [threadId, m.id, m.html]);
  return map;
}

export function MessageCard({ threadId, message, expanded, onToggle, imagesAllowed, focused, onReply }: {
  threadId: string; message: MessageView; expanded: boolean; onToggle: () => void; imagesAllowed: boolean; focused: boolean;
  onReply: (kind: ReplyKind) => void;
}) {
  const m = message;
  const cid = useCidImages(threadId, m);
  // Nothing more will come of a body too large to fetch: no wait, no retry.
  const hasBody = m.bodyState === 'full' || m.bodyState === 'too_large' || (m.bodyState === 'text_only' && m.text !== null) || m.html !== null;
  const [waitedOut, setWaitedOut] = useState(false);
  useEffect(() => {
    if (!expanded || hasBody) return;
    setWaitedOut(false);
    const timer = setTimeout(() => setWaitedOut(true), BODY_WAIT_MS);
    return () => clearTimeout(timer);
  }, [expanded, hasBody, m.id]);

  return (
    <article class={`message${expanded ? ' expanded' : ''}${focused ? ' focused' : ''}`} aria-label={`${m.from.name || m.from.email}, ${fullDate(m.dateMs)}`}>
      <div class="message-head" onClick={onToggle} role="button" tabIndex={0} aria-expanded={expanded}
        onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), onToggle())}>
        <SenderAvatar email={m.from.email} name={m.from.name} />
        <div class="message-meta">
          <div class="message-from"><strong>{m.from.name || m.from.email}</strong> {m.from.name && <span class="muted">&lt;{m.from.email}&gt;</span>}</div>
          {expanded ? (
            <div class="muted small">
              {m.to.length > 0 && t('reader.to', { list: addresses(m.to) })}
              {m.cc.length > 0 && ` · ${t('reader.cc', { list: addresses(m.cc) })}`}
            </div>
          ) : (
            <div class="muted small ellipsis">{m.snippet}</div>
          )}
        </div>
        <time class="muted small" dateTime={new Date(m.dateMs).toISOString()}>{fullDate(m.dateMs)}</time>
      </div>
      {expanded && (
        <div class="message-body">
          {m.hasInvite && <InviteCard threadId={threadId} message={m} />}
          {m.html !== null ? (
            <HtmlBody html={m.html} quoteOffset={m.quoteOffset} imagesAllowed={imagesAllowed} cidImages={cid} title={m.subject || t('reader.label')} />
          ) : m.text !== null ? (
            <TextBody text={m.text} quoteOffset={m.quoteOffset} />
          ) : m.bodyState === 'too_large' || m.bodyMissing === 'too_large' ? (
            <div class="body-too-large" role="note">
              <p>{t('reader.bodyTooLarge', { size: size(m.size) })}</p>
              <p class="muted">{m.snippet}</p>
            </div>
          ) : m.bodyMissing === 'gone' ? (
            <div class="body-missing" role="note" data-missing="gone" title={m.bodyMissingWords ?? undefined}>
              <p>{t('reader.bodyGone')}</p>
              <p class="muted">{m.snippet}</p>
            </div>
          ) : m.bodyMissing ? (
            <div class="body-missing" role="note" data-missing={m.bodyMissing} title={m.bodyMissingWords ?? undefined}>
              <p>{(m.bodyMissing === 'failed' && heldFolderText(m.bodyMissingWords)) || t(MISSING_TEXT[m.bodyMissing])}</p>
              <p class="muted">{m.snippet}</p>
              <button class="button small" onClick={() => void rereadThread()}>{t('common.retry')}</button>
            </div>
          ) : waitedOut ? (
            <div class="error-bar" role="alert">
              <span>{t('reader.bodyFailed')}</span>
              <button class="button" onClick={() => { setWaitedOut(false); void rereadThread(); }}>{t('common.retry')}</button>
            </div>
          ) : (
            <div class="body-pending">
              <p class="muted">{m.snippet}</p>
              <div class="shimmer" aria-hidden="true" />
            </div>
          )}
          <Attachments threadId={threadId} items={m.attachments} />
          <div class="message-actions">
            {REPLY_BUTTONS.map(([kind, label, icon]) => (
              <button key={kind} class="button small" data-reply={kind} onClick={() => onReply(kind)}>
                <Icon name={icon} size={14} /> {t(label)}
              </button>
            ))}
          </div>
        </div>
      )}
    </article>
  );
}
