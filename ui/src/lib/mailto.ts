// mailto: URLs (RFC 6068) into composer fields. Unknown headers are dropped; only to, cc,
// bcc, subject, body and in-reply-to are taken, so a link cannot set other headers.
import { splitRecipients } from './addresses';

export interface MailtoFields {
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
  inReplyTo: string | null;
}

function decode(text: string): string {
  try {
    return decodeURIComponent(text.replace(/\+/g, '%2B'));
  } catch {
    return text;
  }
}

export function parseMailto(url: string): MailtoFields | null {
  if (!/^mailto:/i.test(url)) return null;
  const rest = url.slice(7);
  const q = rest.indexOf('?');
  const fields: MailtoFields = { to: [], cc: [], bcc: [], subject: '', body: '', inReplyTo: null };
  fields.to = splitRecipients(decode(q < 0 ? rest : rest.slice(0, q)));
  if (q >= 0) {
    for (const pair of rest.slice(q + 1).split('&')) {
      const eq = pair.indexOf('=');
      if (eq < 0) continue;
      const name = decode(pair.slice(0, eq)).toLowerCase();
      const value = decode(pair.slice(eq + 1));
      if (name === 'to' || name === 'cc' || name === 'bcc') fields[name].push(...splitRecipients(value));
      else if (name === 'subject') fields.subject = value.replace(/[\r\n]+/g, ' ');
      else if (name === 'body') fields.body = value.replace(/\r\n/g, '\n');
      else if (name === 'in-reply-to') fields.inReplyTo = value.replace(/[\r\n]+/g, '').trim() || null;
    }
  }
  return fields;
}
