#include "mail/store/schema.h"

#include <array>
#include <string>

namespace tevra {

namespace {

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  address TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL,
  hue INTEGER NOT NULL DEFAULT 0,
  sync_state TEXT NOT NULL DEFAULT 'idle',
  backfill_progress REAL,
  last_error TEXT,
  history_depth_days INTEGER,
  disk_cap_bytes INTEGER NOT NULL DEFAULT 2147483648,
  created_at_ms INTEGER NOT NULL
);

CREATE TABLE mailboxes (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  delimiter TEXT,
  uidvalidity INTEGER,
  uidnext INTEGER,
  highestmodseq INTEGER,
  floor_uid INTEGER,
  backfill_state TEXT,
  live INTEGER NOT NULL DEFAULT 0,
  UNIQUE (account_id, path)
);

-- One row per RFC message per account; folder membership is message_mailboxes.
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  ext_id TEXT NOT NULL,
  message_id TEXT,
  in_reply_to TEXT,
  refs TEXT,
  thread_id TEXT NOT NULL,
  from_name TEXT NOT NULL DEFAULT '',
  from_email TEXT NOT NULL DEFAULT '',
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  date_ms INTEGER NOT NULL,
  flags INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  list_unsubscribe TEXT,
  list_unsubscribe_post TEXT,
  precedence TEXT,
  auto_submitted TEXT,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  has_invite INTEGER NOT NULL DEFAULT 0,
  tab TEXT,
  priority INTEGER NOT NULL DEFAULT 0,
  body_state TEXT NOT NULL DEFAULT 'none',
  UNIQUE (account_id, ext_id)
);
CREATE INDEX messages_thread ON messages (thread_id, date_ms);
CREATE INDEX messages_msgid ON messages (account_id, message_id);
CREATE INDEX messages_date ON messages (date_ms DESC);

CREATE TABLE message_mailboxes (
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  modseq INTEGER,
  PRIMARY KEY (mailbox_id, uid)
) WITHOUT ROWID;
CREATE INDEX message_mailboxes_msg ON message_mailboxes (message_id);

-- Thread-level user state that is not an IMAP flag.
CREATE TABLE threads (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  pinned INTEGER NOT NULL DEFAULT 0,
  muted INTEGER NOT NULL DEFAULT 0,
  snoozed_until_ms INTEGER
);

CREATE TABLE thread_views (
  thread_id TEXT NOT NULL,
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  role TEXT NOT NULL,
  tab TEXT NOT NULL,
  last_date_ms INTEGER NOT NULL,
  message_count INTEGER NOT NULL,
  unread_count INTEGER NOT NULL,
  flagged INTEGER NOT NULL,
  has_attachments INTEGER NOT NULL,
  has_invite INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  muted INTEGER NOT NULL DEFAULT 0,
  snoozed_until_ms INTEGER,
  subject TEXT NOT NULL,
  snippet TEXT NOT NULL,
  senders_json TEXT NOT NULL,
  PRIMARY KEY (thread_id, mailbox_id)
) WITHOUT ROWID;
CREATE INDEX tv_mailbox_tab ON thread_views (mailbox_id, tab, last_date_ms DESC, thread_id DESC);
CREATE INDEX tv_mailbox ON thread_views (mailbox_id, last_date_ms DESC, thread_id DESC);
CREATE INDEX tv_role_tab ON thread_views (role, tab, last_date_ms DESC, thread_id DESC);
CREATE INDEX tv_role ON thread_views (role, last_date_ms DESC, thread_id DESC);
CREATE INDEX tv_unread ON thread_views (mailbox_id, tab, role) WHERE unread_count > 0;
CREATE INDEX tv_pinned ON thread_views (last_date_ms DESC, thread_id DESC) WHERE pinned = 1;
CREATE INDEX tv_snoozed ON thread_views (snoozed_until_ms) WHERE snoozed_until_ms IS NOT NULL;

-- From BODYSTRUCTURE at header time, so names are searchable before download.
CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  part_id TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT 'application/octet-stream',
  size INTEGER NOT NULL DEFAULT 0,
  is_inline INTEGER NOT NULL DEFAULT 0,
  content_id TEXT,
  blob_hash TEXT,
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  last_access_ms INTEGER
);
CREATE INDEX attachments_msg ON attachments (message_id);

CREATE TABLE bodies (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  html TEXT,
  text TEXT,
  quote_offset INTEGER,
  tracker_count INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  last_access_ms INTEGER NOT NULL
);
CREATE INDEX bodies_lru ON bodies (last_access_ms);

CREATE TABLE ops (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  thread_ids_json TEXT NOT NULL,
  args_json TEXT NOT NULL DEFAULT '{}',
  undo_json TEXT,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  not_before_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX ops_due ON ops (state, not_before_ms);

CREATE TABLE outbox (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  draft_id TEXT,
  mime BLOB NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  not_before_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL
);

CREATE TABLE drafts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  thread_id TEXT,
  json TEXT NOT NULL,
  server_mailbox_id TEXT,
  server_uid INTEGER,
  updated_at_ms INTEGER NOT NULL
);

CREATE TABLE avatars (
  domain TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  data BLOB,
  fetched_at_ms INTEGER NOT NULL
);

CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);

CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, from_t, to_t, body, attachments,
  content = '',
  contentless_delete = 1,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '2 3'
);
)sql";

constexpr std::string_view kStep2 =
    "ALTER TABLE accounts ADD COLUMN last_synced_ms INTEGER;\n"
    "ALTER TABLE accounts ADD COLUMN push INTEGER;\n"
    "ALTER TABLE messages ADD COLUMN classify_stage TEXT;\n"
    "ALTER TABLE messages ADD COLUMN classify_rule_id TEXT;\n";

constexpr std::string_view kStep3 = "ALTER TABLE messages ADD COLUMN internal_date_ms INTEGER;\n";

constexpr std::string_view kStep4 = "ALTER TABLE outbox ADD COLUMN submitted_at_ms INTEGER;\n";

// Statements that run on a timer, per batch or after every change read a
// batch or an index, never the mailbox row by row. messages_no_body holds only
// the messages without a body, newest first per account: the body prefetch
// reads its next batch there, and each body stored leaves it. tv_unread carries
// unread_count as well, so the unread counts scan the index alone: the planner
// does not take a partial index's own condition as covered, and without the
// column it read a thread_views row for every unread thread. attachments_blob
// finds the attachments that name a stored blob, asked once per blob released.
constexpr std::string_view kStep5 =
    "CREATE INDEX messages_no_body ON messages (account_id, date_ms DESC) WHERE body_state = 'none';\n"
    "DROP INDEX tv_unread;\n"
    "CREATE INDEX tv_unread ON thread_views (mailbox_id, tab, role, unread_count) WHERE unread_count > 0;\n"
    "CREATE INDEX attachments_blob ON attachments (blob_hash) WHERE blob_hash IS NOT NULL;\n";

// Messages a server keeps back: UIDs its header fetch left unanswered twice. The sync's
// cursors move past them, so they are kept here to be asked for again; `new_mail` says the
// message was new mail when first asked for, so it counts as such once it comes.
constexpr std::string_view kStep6 = R"sql(
CREATE TABLE withheld_uids (
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  new_mail INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (mailbox_id, uid)
) WITHOUT ROWID;
)sql";

// The withheld UIDs as runs, so a server keeping back a million messages costs a few rows
// instead of a bound past which some were dropped. The rows of step 6 become runs of
// consecutive UIDs of one mark (a UID minus its rank is constant along a run).
constexpr std::string_view kStep7 = R"sql(
CREATE TABLE withheld_ranges (
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  first_uid INTEGER NOT NULL,
  last_uid INTEGER NOT NULL,
  new_mail INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (mailbox_id, first_uid)
) WITHOUT ROWID;
INSERT INTO withheld_ranges (mailbox_id, first_uid, last_uid, new_mail)
SELECT mailbox_id, MIN(uid), MAX(uid), new_mail FROM (
  SELECT mailbox_id, uid, new_mail,
         uid - ROW_NUMBER() OVER (PARTITION BY mailbox_id, new_mail ORDER BY uid) AS run
  FROM withheld_uids)
GROUP BY mailbox_id, new_mail, run;
DROP TABLE withheld_uids;
)sql";

// Server copies the server refused, kept to be tried again later: a delivered message whose Sent
// copy is not saved yet stays in its outbox row, and a draft's copy waits, each with how often it
// was refused, the server's words and when it is tried again.
constexpr std::string_view kStep8 =
    "ALTER TABLE outbox ADD COLUMN copy_attempts INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE outbox ADD COLUMN copy_error TEXT;\n"
    "ALTER TABLE outbox ADD COLUMN copy_due_ms INTEGER;\n"
    "ALTER TABLE drafts ADD COLUMN copy_attempts INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE drafts ADD COLUMN copy_error TEXT;\n"
    "ALTER TABLE drafts ADD COLUMN copy_due_ms INTEGER;\n";

constexpr std::array<std::string_view, kMailSchemaVersion> kSteps{kStep1, kStep2, kStep3, kStep4,
                                                                  kStep5, kStep6, kStep7, kStep8};

}  // namespace

std::span<const std::string_view> mail_schema_steps() { return kSteps; }

StoreResult<std::uint32_t> read_user_version(sqlite::Connection& conn) {
  auto st = TRY(conn.prepare("PRAGMA user_version"));
  if (!TRY(st.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
  std::int64_t v = st.int64(0);
  if (v < 0 || v > 0xFFFFFFFFLL) {
    return std::unexpected(MailStoreError(MailStoreError::Kind::SQLite,
                                          "user_version " + std::to_string(v) + " is out of range"));
  }
  return static_cast<std::uint32_t>(v);
}

StoreResult<void> migrate_mail_db(sqlite::Connection& conn, std::uint32_t target) {
  const std::uint32_t v = TRY(read_user_version(conn));
  const std::uint32_t last = std::min<std::uint32_t>(target, kMailSchemaVersion);
  for (std::uint32_t step = v + 1; step <= last; ++step) {
    auto tx = TRY(sqlite::Transaction::begin(conn));
    TRY(conn.exec(kSteps[step - 1]));
    TRY(conn.exec("PRAGMA user_version = " + std::to_string(step)));
    TRY(tx.commit());
  }
  return {};
}

}  // namespace tevra
