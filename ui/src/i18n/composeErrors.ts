// Error texts of the composer and the settings screens.
import type { ErrorTable } from './errors';
import { t } from './index';

// How a try that may go better later ended, as the SMTP client words it: "Connection error: …" is a
// connection never made; "network error: …" and a handshake's "tls error: …" came on a connection the
// server had taken, whose time-out ("timed out") means it said nothing in time; a 4xx reply is the
// server's own "not now".
const UNREACHABLE = "Couldn't reach the mail server; Tevra will retry.";
const TRANSIENT: [RegExp, string | ((m: RegExpMatchArray) => string)][] = [
  [/^(?:network error: timed out|tls error: handshake timed out)$/, "The mail server didn't answer in time; Tevra will retry."],
  [/^network error: connection closed by the server$/, 'The mail server closed the connection; Tevra will retry.'],
  [/^network error/, 'The connection to the mail server broke; Tevra will retry.'],
  // Quoted mid-sentence: the server's own closing stop gives way to the sentence's.
  [/^transient error \(\d{3}\):\s*(.+?)\.?\s*$/s, (m) => `The mail server turned it away for now, saying “${m[1]}”; Tevra will retry.`],
  [/^transient error/, 'The mail server turned it away for now; Tevra will retry.'],
  [/^(?:Connection error|graph_unreachable)/, UNREACHABLE],
];

function mb(bytes: string): string {
  return `${Math.round(Number(bytes) / 1048576)} MB`;
}

export const COMPOSE_ERRORS: ErrorTable = {
  codes: {
    too_many_recipients: 'A message can have up to 500 recipients.',
    too_many_attachments: 'A message can have up to 100 attachments.',
    invalid_attachment: 'An attachment is missing. Remove it and attach it again.',
    attachment_too_large: 'Files can be up to 50 MB.',
    attachment_not_a_file: 'Only files can be attached.',
    'mail store: draft_is_sending': 'This message is already being sent.',
    'mail store: missing_recipients': 'Add at least one recipient.',
  },
  patterns: [
    [/^mail store: too_large:(\d+)/, (m) => `The message is larger than this account allows (${mb(m[1])}).`],
    [/^mail store: invalid_address:([^:]*):/, (m) => `${m[1]} isn't a valid address.`],
    [/^mail store: invalid_from:/, (m) => `${m.input?.replace(/^mail store: invalid_from:\s*/, '') ?? ''} isn't a valid address.`],
    [/^mail store: attachment_unreadable:([^:]*):/, (m) => `${m[1]} can't be read.`],
    [/^mail store: unknown draft /, 'This draft no longer exists.'],
    [/^The disk is full: the message can't be queued /, "The disk is full, so the message can't be queued. It was not sent; send it again once space is freed."],
  ],
};

// What a failed send wrote into the draft's lastError.
export function sendFailureText(raw: string): string {
  const permanent = raw.match(/^permanent error \(\d{3}\):\s*(.*)$/s);
  if (permanent) return `The server refused the message: ${permanent[1]}`;
  for (const [pattern, text] of TRANSIENT) {
    const m = raw.match(pattern);
    if (m) return typeof text === 'function' ? text(m) : text;
  }
  if (raw.startsWith('smtputf8_unsupported')) return "This server can't send to non-Latin addresses.";
  if (raw.startsWith('graph_consent_required')) return 'Sign in to Microsoft again to send.';
  const large = raw.match(/too_large:(\d+)/);
  if (large) return `The message is larger than this account allows (${mb(large[1])}).`;
  return raw;
}

// The cause beside an outbox row. A text not known here reads as what the row's state means (a
// pending row is retried, an unconfirmed one may have arrived); the raw text stays under Details.
export function outboxCauseText(state: string, raw: string): string {
  if (/: it may or may not have been delivered\.$/.test(raw)) {
    return 'The whole message reached the server but its answer was lost; it may or may not have been delivered.';
  }
  const text = sendFailureText(raw);
  if (text !== raw) return text;
  return state === 'unconfirmed' ? 'The server may or may not have received it.' : "Couldn't send it yet; Tevra will retry.";
}

export const SETTINGS_ERRORS: ErrorTable = {
  codes: {
    too_many_items: 'Too many sorting entries (10 000 max).',
    'mail store: rule_not_found': 'Save the rule first.',
    disk_cap_too_small: 'The limit must be at least 100 MB.',
    mail_forget_failed: "Couldn't remove all mail data.",
    mail_forget_secret_failed: "Couldn't remove all mail data.",
    confirm_before_quit_lock_poisoned: 'Something went wrong.',
  },
};

// Why a server copy isn't saved, from the core's raw text ("imap:" + the server's words for a
// refusal); the raw text stays under Details.
export function copyRefusalReason(raw: string): string {
  if (/\[OVERQUOTA\]/i.test(raw)) return t('copy.reason.quota');
  if (/\[TRYCREATE\]|\[NONEXISTENT\]/i.test(raw)) return t('copy.reason.noFolder');
  if (raw === 'sent_copy_unchecked') return t('copy.reason.unchecked');
  const said = raw.match(/^imap:\s*(?:\[[^\]]*\]\s*)?(.+)$/s);
  if (said) return t('copy.reason.said', { words: said[1].trim() });
  return t('copy.reason.unreachable');
}
