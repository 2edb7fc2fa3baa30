// The reader region: the open conversation, its actions, the image banner and its messages.
import { useEffect, useState } from 'preact/hooks';
import { t, type TextKey } from '../i18n';
import { detail, threadStatus, threadError, openId, imagesOnce, showImagesOnce, placeholderRow, openThread, rereadThread } from '../stores/thread';
import { actOnThreads } from '../stores/triage';
import { snoozeFor, followUpFor, messageFocus, moveFor, sourceOf, replyHost } from '../stores/ui';
import { composers } from '../stores/compose';
import { Composer } from './compose/Composer';
import { mail, system } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { READER_ERRORS } from '../i18n/errors';
import { showToast } from '../stores/toasts';
import { openReply, type ReplyKind } from '../stores/replies';
import { MessageCard } from './MessageCard';
import { MoreMenu } from './MoreMenu';
import { printConversation } from '../stores/printing';
import { ErrorBar } from '../components/ErrorBar';
import { Icon } from '../components/Icon';
import { Dialog } from '../components/Dialog';
import { KEY_LABEL } from '../keyboard/keymap';
import type { MessageView, UnsubscribeStep } from '../ipc/types';

function ActionButton({ id, label, icon, onClick }: { id: string; label: TextKey; icon: string; onClick: () => void }) {
  const keys = KEY_LABEL[id];
  return (
    <button class="icon-button" aria-label={t(label)} title={keys ? `${t(label)} (${keys})` : t(label)} aria-keyshortcuts={keys} onClick={onClick} data-action={id}>
      <Icon name={icon} />
    </button>
  );
}

function Unsubscribe({ threadId, message }: { threadId: string; message: MessageView }) {
  const [plan, setPlan] = useState<UnsubscribeStep[] | null>(null);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    mail.unsubscribePlan(threadId, message).then(setPlan, () => setPlan([]));
  }, [threadId, message.id]);
  if (!plan || plan.length === 0) return null;
  const step = plan[0];
  const run = async () => {
    setOpen(false);
    try {
      if (step.kind === 'web') {
        await system.openExternalUrl(step.url);
        return;
      }
      const r = await mail.unsubscribe(threadId, message, step.kind === 'mailto');
      if (r.method === 'web' && r.url) await system.openExternalUrl(r.url);
      else if (r.done) showToast({ kind: 'info', text: t('reader.unsub.done') });
      else if (r.error) showToast({ kind: 'error', text: humanize(r.error, READER_ERRORS).text, detail: r.error });
    } catch (e) {
      const h = humanize(e, READER_ERRORS);
      showToast({ kind: 'error', text: h.text, detail: h.raw });
    }
  };
  const what = step.kind === 'oneClick' ? t('reader.unsub.oneClick') : step.kind === 'mailto' ? t('reader.unsub.mailto', { to: step.to }) : t('reader.unsub.web');
  return (
    <>
      <button class="button small" onClick={() => setOpen(true)}>{t('reader.unsubscribe')}</button>
      {open && (
        <Dialog title={t('reader.unsubscribe')} onClose={() => setOpen(false)}>
          <p>{what}</p>
          <div class="form-actions">
            <button class="button" onClick={() => setOpen(false)}>{t('common.cancel')}</button>
            <button class="button primary" onClick={() => void run()}>{t('reader.unsubscribe')}</button>
          </div>
        </Dialog>
      )}
    </>
  );
}

const REMOTE_IMAGE = /<img[^>]+src\s*=\s*["']?\s*(https?:)?\/\/|url\(\s*["']?\s*(https?:)?\/\//i;

const EXPLAIN: Record<string, TextKey> = {
  block: 'explain.block', rules: 'explain.rules', custom_tabs: 'explain.custom_tabs',
  known_contact: 'explain.known_contact', header_heuristics: 'explain.header_heuristics',
};

// "Why is this here?": the classifier's stage for the conversation, on request.
function Explain({ threadId }: { threadId: string }) {
  const [text, setText] = useState<string | null>(null);
  const [hidden, setHidden] = useState(false);
  useEffect(() => {
    setText(null);
    setHidden(false);
  }, [threadId]);
  if (hidden) return null;
  const ask = async () => {
    try {
      const e = await mail.explain(threadId);
      const stage = e.stage ?? 'default';
      setText(stage === 'sender_override'
        ? t('explain.sender_override', { tab: e.tab ?? '', address: e.address ?? '' })
        : t((EXPLAIN[stage] ?? 'explain.default') as TextKey));
    } catch {
      setHidden(true);
    }
  };
  return (
    <div class="explain muted">
      {text ?? <button class="link-button" onClick={() => void ask()}>{t('action.explain')}</button>}
    </div>
  );
}

function ImageBanner({ threadId, messages, sender }: { threadId: string; messages: MessageView[]; sender: string }) {
  const trackers = messages.reduce((n, m) => n + m.trackerCount, 0);
  const remote = messages.some((m) => m.html !== null && REMOTE_IMAGE.test(m.html));
  if (!remote && trackers === 0) return null;
  return (
    <div class="banner" role="region" aria-label={t('reader.imagesHidden')}>
      <Icon name="image" />
      <span>{t('reader.imagesHidden')}{trackers > 0 && <> · <span id="tracker-count">{t('reader.trackers', { n: trackers })}</span></>}</span>
      <button class="button small" id="show-images" onClick={() => showImagesOnce(threadId)}>{t('reader.showImages')}</button>
      {sender && (
        <button class="button small" onClick={async () => {
          try {
            await mail.setImageAllow(sender, true);
            await rereadThread();
          } catch (e) {
            const h = humanize(e, READER_ERRORS);
            showToast({ kind: 'error', text: h.text, detail: h.raw });
          }
        }}>{t('reader.alwaysFrom', { sender })}</button>
      )}
    </div>
  );
}

export function Reader({ onBack }: { onBack: () => void }) {
  const id = openId.value;
  const d = detail.value;
  const status = threadStatus.value;
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  useEffect(() => {
    // The newest message opens; earlier ones stay folded to their preview line.
    const last = d?.messages[d.messages.length - 1];
    setExpanded(new Set(last ? [last.id] : []));
    messageFocus.value = d ? d.messages.length - 1 : 0;
  }, [d?.row.threadId, d?.messages.length]);
  useEffect(() => {
    replyHost.value = id;
    return () => {
      replyHost.value = null;
    };
  }, [id]);
  useEffect(() => {
    if (status === 'gone') {
      showToast({ kind: 'info', text: t('reader.gone') });
      onBack();
    }
  }, [status]);

  if (!id) {
    return (
      <section class="reader empty-reader" aria-label={t('reader.label')} tabIndex={-1}>
        <p class="muted">{t('reader.empty')}</p>
      </section>
    );
  }
  const row = d?.row ?? placeholderRow.value;
  const shownImages = d ? d.imagesAllowed || imagesOnce.value.has(id) : false;
  const lastSender = d?.messages[d.messages.length - 1]?.from.email ?? '';
  const unsubMessage = d?.messages.slice().reverse().find((m) => m.listUnsubscribe);
  const focusIdx = messageFocus.value;
  const replies = composers.value.filter((c) => c.threadId === id);

  return (
    <section class="reader" aria-label={t('reader.label')} id="reader" tabIndex={-1}>
      <header class="reader-head">
        <button class="icon-button" aria-label={t('action.back')} title={`${t('action.back')} (u)`} onClick={onBack}><Icon name="back" /></button>
        <div class="reader-actions" role="toolbar" aria-label={t('reader.label')}>
          {d && d.messages.length > 0 && (
            <>
              <ActionButton id="reply" label="action.reply" icon="reply" onClick={() => void openReply('reply', d)} />
              <ActionButton id="replyAll" label="action.replyAll" icon="replyAll" onClick={() => void openReply('replyAll', d)} />
              <ActionButton id="forward" label="action.forward" icon="forward" onClick={() => void openReply('forward', d)} />
              <span class="toolbar-gap" aria-hidden="true" />
            </>
          )}
          <ActionButton id="done" label="action.done" icon="check" onClick={() => void actOnThreads('done', [id])} />
          <ActionButton id="delete" label="action.delete" icon="trash" onClick={() => void actOnThreads('delete', [id])} />
          <ActionButton id="snooze" label="action.snooze" icon="clock" onClick={() => (snoozeFor.value = [id])} />
          <ActionButton id="move" label="action.move" icon="folder" onClick={() => (moveFor.value = [id])} />
          <MoreMenu items={[
            { id: 'spam', label: t('action.spam'), icon: 'spam', run: () => void actOnThreads('spam', [id]) },
            { id: 'pin', label: t(row?.pinned ? 'action.unpin' : 'action.pin'), icon: 'pin', run: () => void actOnThreads(row?.pinned ? 'unpin' : 'pin', [id]) },
            { id: 'mute', label: t(row?.muted ? 'action.unmute' : 'action.mute'), icon: 'mute', run: () => void actOnThreads(row?.muted ? 'unmute' : 'mute', [id]) },
            { id: 'followUp', label: t('action.followUp'), icon: 'bell', run: () => (followUpFor.value = id) },
            { id: 'unread', label: t('action.unread'), icon: 'inbox', run: () => void actOnThreads('mark_unread', [id]) },
            ...(d && d.messages.length > 0
              ? [{ id: 'source', label: t('action.source'), icon: 'code', run: () => (sourceOf.value = { threadId: id, message: d.messages[d.messages.length - 1] }) }]
              : []),
            { id: 'print', label: t('action.print'), icon: 'print', run: () => void printConversation() },
          ]} />
        </div>
        {unsubMessage && <Unsubscribe threadId={id} message={unsubMessage} />}
      </header>
      <h1 class="reader-subject" id="reader-subject">{row?.subject || t('list.noSubject')}</h1>
      <Explain threadId={id} />
      {status === 'error' && <ErrorBar error={threadError.value} table={READER_ERRORS} onRetry={() => void openThread(id)} />}
      {status === 'loading' && !d && (
        <div class="message-skeleton" aria-hidden="true"><span class="sk sk-a" /><span class="sk sk-b" /><span class="sk sk-c" /></div>
      )}
      {d && !shownImages && <ImageBanner threadId={id} messages={d.messages} sender={lastSender} />}
      {d && d.imagesAllowed && lastSender && (
        <div class="muted small images-allowed">
          <button class="link-button" onClick={async () => {
            await mail.setImageAllow(lastSender, false).catch(() => undefined);
            await rereadThread();
          }}>{t('reader.stopImages', { sender: lastSender })}</button>
        </div>
      )}
      {d && (
        <div class="messages">
          {d.messages.map((m, i) => (
            <MessageCard
              key={m.id}
              threadId={id}
              message={m}
              focused={i === focusIdx}
              expanded={expanded.has(m.id)}
              imagesAllowed={shownImages}
              onReply={(kind: ReplyKind) => void openReply(kind, d, m)}
              onToggle={() => {
                const s = new Set(expanded);
                if (s.has(m.id)) s.delete(m.id);
                else s.add(m.id);
                setExpanded(s);
              }}
            />
          ))}
        </div>
      )}
      {replies.length > 0 && (
        <div class="inline-replies">
          {replies.map((c) => <Composer key={c.key} c={c} inline />)}
        </div>
      )}
    </section>
  );
}
