// Error texts by code. A screen passes its own table to humanize(); the shared one answers the rest.
import { HELD_FOLDER_PATTERN } from './folderErrors';

export interface ErrorTable {
  exact?: Record<string, string>;
  codes?: Record<string, string>;
  patterns?: [RegExp, string | ((m: RegExpMatchArray) => string)][];
}

const PAGE_BUG = 'Something went wrong in Tevra.';

export const SHARED_ERRORS = {
  generic: 'Something went wrong.',
  pageBug: PAGE_BUG,
  store: "Tevra couldn't read or write its mail database.",
  storeIo: "Tevra couldn't write to disk. Is the disk full?",
  exact: {
    'poisoned lock: another task failed inside': 'Tevra hit an internal error. Restart it.',
    'Not authenticated': 'Sign in to use this.',
    'current webview is not a WebviewWindow': "Couldn't print.",
  },
  codes: {
    mail_not_started: "Mail isn't running. Sign in again.",
    invalid_id: PAGE_BUG,
    invalid_thread_ids: PAGE_BUG,
    invalid_args: PAGE_BUG,
    account_not_running: "This account isn't connected right now.",
    offline: "This account isn't connected right now.",
    not_signed_in: 'Sign in to use this.',
    sign_in_required: 'Sign in to use this.',
    empty_url: "Couldn't open that link.",
    unsupported_url_scheme: "Couldn't open that link.",
    open_external_url_failed: "Couldn't open that link.",
    print_failed: "Couldn't print.",
    unsupported_platform: 'Not available on this system.',
    bridge_missing: 'Open this page inside Tevra.',
  },
  patterns: [
    [/^invalid args /, PAGE_BUG],
    [/^Command .* not found$/, PAGE_BUG],
    [/^Command .* not allowed by ACL$/, PAGE_BUG],
    [/^state not managed/, PAGE_BUG],
    [/^missing field `/, PAGE_BUG],
    [/^invalid type: /, PAGE_BUG],
    [/_lock_poisoned$/, 'Tevra hit an internal error. Restart it.'],
    [/^poisoned lock: /, 'Tevra hit an internal error. Restart it.'],
    // The core's own account of a send whose delivery is not known: shown as it stands.
    [/: it may or may not have been delivered\.$/, (m) => m.input ?? PAGE_BUG],
  ],
} satisfies ErrorTable & Record<string, unknown>;

const REJECTED = 'The server rejected this email and password.';
const UNREACHABLE = "Couldn't reach the mail server.";
const INTERRUPTED = 'Sign-in was interrupted. Try again.';
const TEMPORARY = 'Sign-in failed for a temporary reason. Try again.';

export const CONNECT_ERRORS: ErrorTable = {
  exact: { 'failed to write keychain secret': "Couldn't store the password in the system keyring. Is a keyring service running?" },
  codes: {
    invalid_email: 'Enter a valid email address.',
    invalid_password: 'Enter the password.',
    invalid_provider: 'Choose a provider.',
    invalid_host: 'Check the server names and ports.',
    oauth_required: 'Outlook accounts sign in with Microsoft.',
    auth_rejected: REJECTED,
    imap_auth_failed: REJECTED,
    imap_connect_timeout: UNREACHABLE,
    imap_connect_failed: UNREACHABLE,
    imap_greeting_failed: UNREACHABLE,
    imap_capability_failed: UNREACHABLE,
    imap_tls_failed: "Couldn't make a secure connection to the mail server.",
    google_oauth_not_configured: 'This build has no Google sign-in.',
    microsoft_oauth_not_configured: 'This build has no Microsoft sign-in.',
    oauth_callback_timeout: "Sign-in wasn't finished in the browser within 3 minutes.",
    oauth_state_mismatch: INTERRUPTED,
    oauth_provider_error: INTERRUPTED,
    admin_consent_required: "Your organisation's admin must approve Tevra first.",
    auth_transient: TEMPORARY,
    oauth_browser_open_failed: "Couldn't open your browser.",
    'no keychain access': "Couldn't store the password in the system keyring. Is a keyring service running?",
  },
  patterns: [
    [/^oauth_callback_/, INTERRUPTED],
    [/^oauth_token_/, TEMPORARY],
    [/^google_userinfo_/, TEMPORARY],
  ],
};

// Which form field a connect error belongs to.
export const CONNECT_FIELD: Record<string, 'email' | 'password' | 'provider' | 'host'> = {
  invalid_email: 'email',
  invalid_password: 'password',
  invalid_provider: 'provider',
  invalid_host: 'host',
  auth_rejected: 'password',
  imap_auth_failed: 'password',
};

export const LIST_ERRORS: ErrorTable = {
  codes: { custom_tab_requires_id: PAGE_BUG, mailbox_not_found: 'That folder no longer exists.' },
};

export const OP_ERRORS: ErrorTable = {
  codes: {
    'mail store: labels_gmail_only': 'Labels work only on Gmail accounts.',
    'mail store: not_a_label': "That folder isn't a label.",
    snooze_requires_until: PAGE_BUG,
    invalid_until: PAGE_BUG,
    move_requires_mailbox: PAGE_BUG,
    label_requires_mailbox: PAGE_BUG,
    invalid_due: 'Pick a time in the future.',
    // An action whose stored row can't be read: retrying can't mend it, and undo can't take it back.
    'bad plan': "Tevra can't read this action any more; discard it.",
    'mail store: corrupt op row': "Tevra can't read this action any more, so it can't be undone.",
  },
  patterns: [
    [/^mail store: account has no (\w+) folder/, (m) => `This account has no ${m[1][0].toUpperCase()}${m[1].slice(1)} folder.`],
    [/^mail store: unknown mailbox /, 'That folder no longer exists.'],
    // The server's answer when the target folder is gone (another client deleted it).
    [/^imap:\[(TRYCREATE|NONEXISTENT)\]/, "That folder doesn't exist on the server any more."],
  ],
};

// Why an action still on its way to the server waits, from the core's words for its last failure.
export const OP_WAIT_ERRORS: ErrorTable = {
  exact: {
    'imap:io: timed out': "The mail server didn't answer in time.",
    'imap:connection lost': 'The connection to the mail server was lost.',
    uidvalidity_changed: 'Its folder changed on the server and is being read again.',
    'imap:no_uidvalidity': "Its folder can't be opened on the server right now.",
  },
  codes: {
    // The folder's own fault holds the action back until the folder opens again.
    "the folder can't be opened now": "Its folder can't be opened on the server right now.",
  },
  patterns: [
    // Its own command made the server drop the connection (or stop answering): it is tried again after
    // the rest of the account's work, less often each time.
    [/^the server drops the connection when asked for it/, 'The mail server drops the connection when asked for this change; Tevra tries again, less often.'],
    // A message just moved or copied: the action waits for the server's copy of it.
    [/^waiting for the server copy in (.+)$/s, (m) => `Waiting for the message to show up in ${m[1]} on the server.`],
    // The server refused to open its folder (the action's own refusal fails it for good instead).
    [/^imap:no response: /, "Its folder can't be opened on the server right now."],
    [/^imap:io: /, "Couldn't reach the mail server."],
    [/^imap:(parse|bad response): /, "The mail server's answer couldn't be read."],
  ],
};

export const READER_ERRORS: ErrorTable = {
  codes: {
    attachment_not_found: 'Not available offline.',
    offline: 'Not available offline.',
    'unavailable offline': 'Not available offline.',
    // Online, the server answered but without the message (not there yet for this connection, or refused).
    'not sent by the server': "The server hasn't sent this message yet.",
    'gone from the server': 'This message is no longer on the server.',
    invalid_address: SHARED_ERRORS.generic,
    no_unsubscribe: 'This sender offers no way to unsubscribe.',
    invalid_url: "That unsubscribe link isn't safe to use.",
    https_only: "That unsubscribe link isn't safe to use.",
    blocked_host: "That unsubscribe link isn't safe to use.",
    blocked_address: "That unsubscribe link isn't safe to use.",
    'mail store: invite_not_rsvpable': "This invitation can't be answered.",
  },
  patterns: [
    // The message's folder waits out a fault of its own: nothing was asked of the server for it.
    HELD_FOLDER_PATTERN,
    // Online, the server was reached but the fetch failed (an answer that can't be read, a refusal as BAD).
    [/^fetch failed(?::|$)/, "Couldn't download this message from the server."],
    [/^unsubscribe server answered /, "The sender's server refused the request."],
    [/^too large to fetch(?: \((.+)\))?$/, (m) => (m[1] ? `Too large to download (${m[1]}).` : 'Too large to download.')],
  ],
};

export const SEARCH_ERRORS: ErrorTable = {
  codes: { invalid_query: 'Type something to search for.' },
};
