// Error texts of the calendar, notes, time-tracking and agent pages.
import type { ErrorTable } from './errors';

const SERVER_ERROR = 'The calendar server answered with an error.';
const CONNECT_AGAIN = 'Connect this calendar again.';
const UNREADABLE = "The calendar server's answer couldn't be read.";

export const CALENDAR_ERRORS: ErrorTable = {
  codes: {
    caldav_url_empty: 'Enter the server address.',
    caldav_url_invalid: 'Enter the server address.',
    caldav_insecure_url: 'The server must use https.',
    caldav_discovery_off_domain: 'The server sent us to another site; check the address.',
    caldav_discovery_failed: 'No calendars found at this address.',
    caldav_missing_credentials: CONNECT_AGAIN,
    ics_feed_missing: CONNECT_AGAIN,
    calendar_feed_too_large: 'This calendar is too large to load.',
    caldav_response_too_large: 'This calendar is too large to load.',
    missing_google_client_id: 'This build has no Google calendar sign-in.',
    missing_microsoft_client_id: 'This build has no Microsoft calendar sign-in.',
  },
  patterns: [
    [/^caldav_auth_failed:check_username_password$/, 'Wrong user name or password.'],
    [/^ics_fetch_failed:(\d+)/, (m) => `The feed couldn't be loaded (${m[1]}).`],
    // An answer that came but can't be read: a page instead of a calendar, or one cut short.
    [/^ics_fetch_failed:[a-z_]+$/, "The feed didn't send a whole calendar."],
    [/^caldav_report_failed:[a-z_]+$/, UNREADABLE],
    [/^[a-z]+_[a-z_]*parse_failed:/, UNREADABLE],
    [/^[a-z]+_(missing_tokens|reauth):/, CONNECT_AGAIN],
    [/^[a-z_]+:reconnect_/, CONNECT_AGAIN],
    [/^caldav_[a-z_]*_failed:\d+$/, SERVER_ERROR],
    [/^(microsoft|google)_/, SERVER_ERROR],
  ],
};

// Errors after which only connecting the source again helps.
export function needsReconnect(raw: string): boolean {
  const colon = raw.indexOf(':');
  const detail = colon < 0 ? '' : raw.slice(colon + 1).trim();
  return detail.startsWith('reconnect_') || raw.startsWith('caldav_auth_failed:');
}

export const NOTES_ERRORS: ErrorTable = {
  exact: {
    Forbidden: "You don't have access to this workspace's notes on this computer.",
    'Not authenticated': 'Sign in to use this.',
    'poisoned lock: another task failed inside': 'Tevra hit an internal error. Restart it.',
  },
  // Whatever else the notes commands answer is the store's or the JSON reader's own text.
  patterns: [[/^(?!invalid args|Command )/, "Notes data on this computer can't be read."]],
};

export const TIME_ERRORS: ErrorTable = {
  exact: {
    'Not authenticated': 'Sign in to use this.',
    'poisoned lock: another task failed inside': 'Tevra hit an internal error. Restart it.',
  },
  patterns: [[/^(?!invalid args|Command |command )/, "Time data on this computer can't be read."]],
};

// The runner's own sentences are already written for people: shown as they are.
const AGENT_SENTENCES = [
  'Choose a folder whose path has no spaces, commas, brackets or quotes.',
  "Claude Code didn't answer --version.",
  "Claude Code isn't installed on this computer.",
  "Claude Code's path must be an absolute path to the claude program.",
  'Run, D.I. and wake ids must be UUIDs.',
  "That isn't a runner key.",
  "That isn't a session id.",
  'That run is already running.',
  'The D.I. id must be a UUID.',
  "The connector config folder isn't a folder.",
  "The first message can't hold a NUL character.",
  'The first message must be 1 to 20000 bytes.',
  'The project folder must be an existing folder (not the whole disk).',
  'The run id must be a UUID.',
  'The timeout must be 1 to 120 minutes.',
  'This build has no Tevra connector address.',
  'This computer has no runner key for the D.I.',
];

export const AGENT_ERRORS: ErrorTable = {
  exact: Object.fromEntries(AGENT_SENTENCES.map((s) => [s, s])),
};
