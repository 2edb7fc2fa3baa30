// Reply, reply all, forward and mailto composers, built from what the reader shows.
import { mail } from '../ipc/mail';
import { accounts } from './accounts';
import { openComposer, defaultAccountId, composers } from './compose';
import { stageBytes, dataUrlBytes } from './attachments';
import { parseMailto } from '../lib/mailto';
import { formatRecipient, sameAddress } from '../lib/addresses';
import { fullDate, t } from '../i18n';
import type { Address, MessageView, ThreadDetail } from '../ipc/types';

export type ReplyKind = 'reply' | 'replyAll' | 'forward';

function prefixed(prefix: string, subject: string): string {
  const re = new RegExp(`^\\s*${prefix}:`, 'i');
  return re.test(subject) ? subject : `${prefix}: ${subject}`;
}

function quote(m: MessageView): string {
  const body = (m.text ?? m.snippet ?? '').replace(/\r\n/g, '\n');
  const lines = body.split('\n').map((l) => (l.startsWith('>') ? `>${l}` : `> ${l}`));
  return `\n\n${t('compose.quoteHeader', { date: fullDate(m.dateMs), from: m.from.name || m.from.email })}\n${lines.join('\n')}\n`;
}

function forwarded(m: MessageView): string {
  const to = m.to.map((a) => formatRecipient(a.name, a.email)).join(', ');
  return `\n\n${t('compose.forwardHeader')}\n${t('compose.fwdFrom', { from: formatRecipient(m.from.name, m.from.email) })}\n` +
    `${t('compose.fwdDate', { date: fullDate(m.dateMs) })}\n${t('compose.fwdSubject', { subject: m.subject })}\n` +
    `${t('compose.fwdTo', { to })}\n\n${m.text ?? m.snippet ?? ''}\n`;
}

function own(email: string): boolean {
  return accounts.value.some((a) => sameAddress(a.address, email));
}

function uniqueRecipients(list: Address[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const a of list) {
    const k = a.email.toLowerCase();
    if (!a.email || seen.has(k) || own(a.email)) continue;
    seen.add(k);
    out.push(formatRecipient(a.name, a.email));
  }
  return out;
}

export function replyFields(kind: ReplyKind, thread: ThreadDetail, m: MessageView) {
  const references = thread.messages.map((x) => x.messageId).filter(Boolean);
  if (kind === 'forward') {
    return { subject: prefixed('Fwd', m.subject), text: forwarded(m), to: [], cc: [], inReplyTo: null, references: [] as string[] };
  }
  // Answering one's own message goes to its recipients.
  const fromSelf = own(m.from.email);
  const to = uniqueRecipients(fromSelf ? m.to : [m.from]);
  const cc = kind === 'replyAll' ? uniqueRecipients([...(fromSelf ? [] : m.to), ...m.cc]).filter((x) => !to.includes(x)) : [];
  return { subject: prefixed('Re', m.subject), text: quote(m), to, cc, inReplyTo: m.messageId || null, references };
}

export async function openReply(kind: ReplyKind, thread: ThreadDetail, message?: MessageView): Promise<number | null> {
  const m = message ?? thread.messages[thread.messages.length - 1];
  if (!m) return null;
  const f = replyFields(kind, thread, m);
  const accountId = accounts.value.some((a) => a.id === thread.row.accountId) ? thread.row.accountId : defaultAccountId();
  const withFiles = kind === 'forward' ? m.attachments.filter((a) => !a.isInline) : [];
  const key = openComposer({
    accountId, threadId: kind === 'forward' ? null : thread.row.threadId,
    doc: { subject: f.subject, text: f.text, to: f.to, cc: f.cc, inReplyTo: f.inReplyTo, references: f.references },
  });
  // Forwarded files are carried over where the core can give their bytes.
  const missing: string[] = [];
  for (const a of withFiles) {
    try {
      const file = await mail.attachmentFile(thread.row.threadId, a.id);
      if (!file.dataUrl) {
        missing.push(a.filename);
        continue;
      }
      const bytes = dataUrlBytes(file.dataUrl);
      if (!(await stageBytes(key, a.filename, a.mime, async () => bytes, bytes.byteLength))) missing.push(a.filename);
    } catch {
      missing.push(a.filename);
    }
  }
  if (missing.length) {
    composers.value = composers.value.map((c) => (c.key === key ? { ...c, notAttached: missing } : c));
  }
  return key;
}

export function openMailto(url: string): number | null {
  const f = parseMailto(url);
  if (!f) return null;
  return openComposer({ doc: { to: f.to, cc: f.cc, bcc: f.bcc, subject: f.subject, text: f.body, inReplyTo: f.inReplyTo } });
}

// mailto: links handed to the program (start and every focus).
export async function takeMailto(): Promise<void> {
  try {
    const urls = await mail.takeMailto();
    for (const u of urls) openMailto(u);
  } catch {
    /* nothing waiting, or mail not running */
  }
}

let watching = false;
export function watchMailto(): void {
  if (watching) return;
  watching = true;
  void takeMailto();
  window.addEventListener('focus', () => void takeMailto());
}
