import { describe, expect, it, vi } from 'vitest';
import { humanize, parseError, IpcError } from './errors';
import { CONNECT_ERRORS, OP_ERRORS, READER_ERRORS } from '../i18n/errors';
import { COMPOSE_ERRORS } from '../i18n/composeErrors';

describe('error translator', () => {
  it.each([
    // raw, screen table, text
    ['mail_not_started', undefined, "Mail isn't running. Sign in again."],
    ['mail store: disk I/O error', undefined, "Tevra couldn't read or write its mail database."],
    ['mail store io: No space left on device (os error 28)', undefined, "Tevra couldn't write to disk. Is the disk full?"],
    ['poisoned lock: another task failed inside', undefined, 'Tevra hit an internal error. Restart it.'],
    ['confirm_before_quit_lock_poisoned', undefined, 'Tevra hit an internal error. Restart it.'],
    ['offline:imap.example.com', undefined, "This account isn't connected right now."],
    ['account_not_running', undefined, "This account isn't connected right now."],
    ['Not authenticated', undefined, 'Sign in to use this.'],
    ['open_external_url_failed: no handler', undefined, "Couldn't open that link."],
    ['print_failed: cancelled', undefined, "Couldn't print."],
    ['Command mail_frobnicate not found', undefined, 'Something went wrong in Tevra.'],
    ['Command plugin:window|set_title not allowed by ACL', undefined, 'Something went wrong in Tevra.'],
    ['missing field `threadId`', undefined, 'Something went wrong in Tevra.'],
    ['something nobody planned for', undefined, 'Something went wrong.'],
    // An outbox row in doubt says what is known in the core's own words.
    ["The program stopped after the whole message was handed to the server and before the server's answer was recorded: it may or may not have been delivered.",
      undefined, "The program stopped after the whole message was handed to the server and before the server's answer was recorded: it may or may not have been delivered."],
    // screen tables win over the shared one; code:detail and "code: detail" both split
    ['imap_auth_failed:NO [AUTHENTICATIONFAILED]', CONNECT_ERRORS, 'The server rejected this email and password.'],
    ['imap_tls_failed: certificate verify failed', CONNECT_ERRORS, "Couldn't make a secure connection to the mail server."],
    ['oauth_callback_bad_request', CONNECT_ERRORS, 'Sign-in was interrupted. Try again.'],
    ['no keychain access: org.freedesktop.secrets not provided', CONNECT_ERRORS, "Couldn't store the password in the system keyring. Is a keyring service running?"],
    ['failed to write keychain secret', CONNECT_ERRORS, "Couldn't store the password in the system keyring. Is a keyring service running?"],
    ['mail store: labels_gmail_only', OP_ERRORS, 'Labels work only on Gmail accounts.'],
    ['mail store: account has no archive folder', OP_ERRORS, 'This account has no Archive folder.'],
    ['mail store: unknown mailbox acc|Gone', OP_ERRORS, 'That folder no longer exists.'],
    // An action whose stored row can't be read: listed as failed, or refused by undo.
    ['bad plan: corrupt op row: expected value at line 1 column 1', OP_ERRORS, "Tevra can't read this action any more; discard it."],
    ['bad plan: unknown op kind frobnicate', OP_ERRORS, "Tevra can't read this action any more; discard it."],
    ['mail store: corrupt op row: expected value at line 1 column 1', OP_ERRORS, "Tevra can't read this action any more, so it can't be undone."],
    ['mail store: corrupt op row: expected value at line 1 column 1', undefined, "Tevra couldn't read or write its mail database."],
    ['unsubscribe server answered 500', READER_ERRORS, "The sender's server refused the request."],
    ['unavailable offline: not downloaded', READER_ERRORS, 'Not available offline.'],
    ['offline:Connect("connection refused")', READER_ERRORS, 'Not available offline.'],
    // Online, the server answered without the message: said as such, never as offline.
    ['not sent by the server: uid 402 not on server', READER_ERRORS, "The server hasn't sent this message yet."],
    ['not sent by the server: imap:no response: [EXPUNGEISSUED] Some messages were expunged', READER_ERRORS,
      "The server hasn't sent this message yet."],
    // Deleted on the server: said as gone, not as kept back.
    ['gone from the server: uid 402 not on server', READER_ERRORS, 'This message is no longer on the server.'],
    ['too large to fetch (68.7 MB)', READER_ERRORS, 'Too large to download (68.7 MB).'],
    // Online, the server was reached but its answer couldn't be read: said as a failed download, never as offline.
    ['fetch failed: imap:parse: UID is not a 32-bit number', READER_ERRORS, "Couldn't download this message from the server."],
    // The message's folder waits out a fault of its own: the folder's words, nothing asked of the server.
    ["fetch failed: the folder can't be opened now: SELECT broke the connection: connection lost", READER_ERRORS,
      "This message's folder can't be opened now. The server closed the connection when Tevra asked for it."],
    ["fetch failed: the folder can't be opened now: EXAMINE refused: [UNAVAILABLE] Archive is being moved", READER_ERRORS,
      "This message's folder can't be opened now. The server refused it, saying “Archive is being moved”."],
    ["fetch failed: the folder can't be opened now", READER_ERRORS, "This message's folder can't be opened now."],
    // Sending on a full disk: the core's sentence, said for the composer.
    ["The disk is full: the message can't be queued in /home/ada/.local/share/com.tevra.desktop/tevra/mail/u1 " +
      '(mail store: database or disk is full). It was not sent; send it again once space is freed there.',
    COMPOSE_ERRORS, "The disk is full, so the message can't be queued. It was not sent; send it again once space is freed."],
  ])('%s', (raw, table, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const h = humanize(raw, table);
    expect(h.text).toBe(text);
    expect(h.raw).toBe(raw);
  });

  it('splits the store prefix, the code and the detail', () => {
    expect(parseError('mail store: too_large:26214400')).toEqual({ prefix: 'mail store:', code: 'too_large', detail: '26214400' });
    expect(parseError('imap_connect_failed: refused')).toEqual({ prefix: '', code: 'imap_connect_failed', detail: 'refused' });
    expect(parseError('invalid_email')).toEqual({ prefix: '', code: 'invalid_email', detail: '' });
  });

  it('keeps the raw text of any rejection', () => {
    expect(IpcError.from(new Error('boom')).raw).toBe('boom');
    expect(IpcError.from({ odd: 1 }).raw).toBe('{"odd":1}');
  });

  it('logs a page fault once when the page sent something the core refused', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(humanize('invalid_thread_ids').pageBug).toBe(true);
    expect(log).toHaveBeenCalledTimes(1);
  });
});
