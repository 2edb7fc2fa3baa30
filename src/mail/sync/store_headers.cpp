/*
 * Turns fetched message headers into database rows and decides which conversation each message
 * belongs to. Storing runs in two phases: the first gives each record an external id, a thread and
 * a classification and stages one entry per target mailbox, and the second writes the staged
 * entries, the full-text rows and the thread views in one transaction. Threads come from message
 * ids seen earlier in the batch, then from stored messages, then from a subject match, and last
 * from a digest of the thread key. Ids are digests of message data, so syncing a message again
 * finds its existing row. Records must arrive in their sorted order, because earlier ones settle
 * the threads of later ones.
 */
#include "mail/sync/store_headers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "mail/mime/safe_name.h"
#include "mail/store/addresses.h"
#include "mail/store/fts_index.h"
#include "mail/store/kv.h"
#include "mail/sync/imap_folders.h"
#include "mail/store/thread_views.h"

namespace tevra {

namespace {

// Applied on both sides of a message's date, so a subject match may reach 14 days back and 14 days
// forward.
constexpr std::int64_t kSubjectWindowMs = 1'209'600'000;  // 14 days

// `bytes` counts digest bytes, and each gives two characters: 12 bytes make 24 hex digits. Stored
// external ids and thread ids are built from this text, so another length or alphabet would no
// longer match the rows already kept.
std::string hex_digest_prefix(std::string_view data, std::size_t bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Changes A to Z only and keeps the length, so an offset found in the lowered copy is also valid
// in the original. Bytes of UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A fixed ASCII set, independent of the locale; unlike std::isspace it is also defined for a
// negative char, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result points into the caller's buffer, so it must not outlive it. Text that is all white
// space comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// White-space runs as single spaces, then lower case.
std::string collapse_lower(std::string_view s) {
  // A run of white space is only noted in `gap`; the single space is written when the next visible
  // character arrives. "Lunch \t Plans" becomes "lunch plans".
  std::string joined;
  bool gap = false;
  for (char c : trim(s)) {
    if (is_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined += c;
  }
  return unicode_lower(joined);
}

// A LIKE pre-filter for stored subjects whose key may be `key`: the key's own
// wildcards taken literally, white space matching any run (the key collapsed
// it), and each non-ASCII character matching any one character, since LIKE
// folds only ASCII case. The exact key comparison follows.
std::string like_contains(std::string_view key) {
  // Example: the key "50% off" gives "%50\%%off%": the key's own percent sign is escaped, its
  // space becomes a wildcard, and the outer wildcards let prefixes such as "Re: " stand around it.
  std::string out = "%";
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c == ' ') {
      out += '%';
    } else if (c >= 0x80) {
      // One underscore stands for the whole character, so the continuation bytes that follow are
      // skipped. A two-byte "é" gives one "_", not two, because LIKE counts characters in text.
      out += '_';
      while (i + 1 < key.size() && (static_cast<unsigned char>(key[i + 1]) & 0xC0) == 0x80) ++i;
    } else {
      if (c == '%' || c == '_' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '%';
  return out;
}

// The length of the reply or forward prefix `s` starts with ("Re:", "AW:",
// "Re[3]:", …), 0 when there is none.
std::size_t reply_prefix_length(std::string_view s) {
  static constexpr std::string_view kPrefixes[] = {"re:", "fw:", "fwd:", "aw:", "wg:", "sv:", "vs:", "tr:"};
  // Only the start is lowered, which is enough for the fixed prefixes and keeps a very long
  // subject cheap.
  const std::string lower = ascii_lower(s.substr(0, std::min<std::size_t>(s.size(), 64)));
  for (auto p : kPrefixes)
    if (lower.starts_with(p)) return p.size();
  if (lower.starts_with("re[")) {
    // For "Re[3]: Lunch" the closing pair is found at 4 and the length returned is 6, just past
    // the colon. Without a closing pair the text counts as having no prefix.
    const std::size_t close = ascii_lower(s).find("]:");
    if (close != std::string::npos) return close + 2;
  }
  return 0;
}

// A rule action overrides the classifier's tab and puts the message under "personal".
std::string tab_of(const Classification& c) { return c.rule_action ? std::string("personal") : c.tab; }

// One message in one mailbox, ready to be written: a message that belongs to three mailboxes is
// staged three times with the same `ext_id` and thread. `record` points into the caller's vector,
// which must stay alive and unchanged until the write phase ends.
struct Staged {
  const HeaderRecord* record = nullptr;
  std::string ext_id, mailbox_id, thread_id, tab, stage;
  std::optional<std::string> rule_id;
  std::int64_t date_ms = 0;
  bool priority = false;
  bool has_invite = false;
};

// Finds a thread for a reply that carries no usable ids: the normalized subjects must be equal,
// the dates within the window, and at least one address shared. Returns no value when nothing
// fits, which leaves the caller to make a new thread id.
StoreResult<std::optional<std::string>> thread_by_subject(MailStore& store, std::string_view account_id,
                                                          const ParsedHeaders& p, std::int64_t date_ms) {
  // Without a reply or forward prefix the key equals the collapsed subject and
  // the rule never applies: most messages end here without lower-casing.
  if (reply_prefix_length(trim(p.subject)) == 0) return std::optional<std::string>{};
  const std::string norm = normalize_subject(p.subject);
  // A subject that is nothing but prefixes, such as "Re: Fwd:", normalizes to empty and is
  // refused, since it would otherwise match other subjects that are equally bare.
  if (norm.empty() || norm == collapse_lower(p.subject)) return std::optional<std::string>{};
  std::vector<std::string> participants;
  for (const auto& a : p.to) participants.push_back(a.email);
  for (const auto& a : p.cc) participants.push_back(a.email);
  participants.push_back(p.from_email);
  // The window of dates is the narrow side: walked through the date index,
  // newest first, so the search stops at its limit. Filtering by account
  // through its index instead would read every message of the account.
  auto conn = store.read();
  // The unary plus in front of account_id keeps SQLite from using an index for that term, which
  // steers it to the date range. The limit counts rows that pass the LIKE filter, so at most 50
  // are compared exactly.
  auto st = TRY(conn->cached(
      "SELECT thread_id, subject, from_email, to_json, cc_json FROM messages\n"
      "WHERE +account_id = ?1 AND date_ms BETWEEN ?2 AND ?3 AND subject LIKE ?4 ESCAPE '\\'\n"
      "ORDER BY date_ms DESC LIMIT 50"));
  st.bind(1, account_id).bind(2, date_ms - kSubjectWindowMs).bind(3, date_ms + kSubjectWindowMs);
  st.bind(4, like_contains(norm));
  while (TRY(st.step())) {
    const std::string thread = TRY(st.get_text(0));
    // The pattern lets through any subject that merely contains the key: for "lunch" it also finds
    // "Lunch menu", which this comparison drops.
    if (normalize_subject(TRY(st.get_text(1))) != norm) continue;
    const std::string from = TRY(st.get_text(2));
    const std::string to = TRY(st.get_text(3));
    const std::string cc = TRY(st.get_text(4));
    for (const auto& who : participants) {
      // An empty address would be found at position 0 of any text and so join unrelated mail.
      if (who.empty()) continue;
      if (who == from || to.find(who) != std::string::npos || cc.find(who) != std::string::npos)
        return std::optional<std::string>(thread);
    }
  }
  return std::optional<std::string>{};
}

// When several rows carry the same message id, the one with the oldest date decides the thread. No
// value means that the account has no such message.
StoreResult<std::optional<std::string>> thread_by_message_id(MailStore& store, std::string_view account_id,
                                                             const std::string& id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT thread_id FROM messages WHERE account_id = ?1 AND message_id = ?2\n"
      "ORDER BY date_ms LIMIT 1"));
  st.bind(1, account_id).bind(2, id);
  if (TRY(st.step())) return std::optional<std::string>(TRY(st.get_text(0)));
  return std::optional<std::string>{};
}

// The thread of the oldest stored message for each of `ids`, read in one
// statement. An id whose oldest date is shared by two rows is left to the
// one-by-one lookup, which settles that tie its own way.
// Read through the writing connection: between batches it holds no open
// transaction, so it sees exactly the committed rows, and its page cache
// survives the commits that make the reading connection drop all of its own.
StoreResult<std::map<std::string, std::string>> stored_threads(MailStore& store, std::string_view account_id,
                                                               const std::set<std::string>& ids,
                                                               std::set<std::string>& ask_alone) {
  constexpr std::size_t kPerStatement = 500;  // well under SQLite's bound on parameters
  std::map<std::string, std::string> out;
  // A set has no positions, so the ids are copied to a vector that can be cut into slices. With
  // 1,200 ids the loop runs three statements, of 500, 500 and 200.
  std::vector<std::string> list(ids.begin(), ids.end());
  for (std::size_t from = 0; from < list.size(); from += kPerStatement) {
    const std::size_t n = std::min(kPerStatement, list.size() - from);
    std::string sql =
        "SELECT message_id, thread_id, date_ms FROM messages WHERE account_id = ?1 AND message_id IN (";
    // After the explicit ?1, SQLite numbers each plain "?" one higher than the last, so the ids
    // are bound from position 2.
    for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    // The loop below depends on this order: rows of one id come together with the oldest first, so
    // the first row of each group supplies the thread.
    sql += ") ORDER BY message_id, date_ms";
    auto conn = store.write();
    auto st = TRY(conn->prepare(sql));
    st.bind(1, account_id);
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 2), list[from + i]);
    std::string last_id;
    std::int64_t last_date = 0;
    bool any = false;
    while (TRY(st.step())) {
      std::string id = TRY(st.get_text(0));
      const std::int64_t date = TRY(st.get_int64(2));
      if (any && id == last_id) {
        // `last_date` stays at the group's oldest date. Dates 100, 100, 200 mark the id for its
        // own lookup, while 100, 200, 200 do not, since a tie among later rows cannot change the
        // answer.
        if (date == last_date) ask_alone.insert(id);
        continue;
      }
      // Must come before the move on the next line, which empties `id`.
      out.emplace(id, TRY(st.get_text(1)));
      last_id = std::move(id);
      last_date = date;
      any = true;
    }
  }
  return out;
}

// Single spaces separate the ids; no references give an empty string, which the writer stores as
// NULL instead.
std::string join_refs(const std::vector<std::string>& refs) {
  std::string out;
  for (const auto& r : refs) {
    if (!out.empty()) out += ' ';
    out += r;
  }
  return out;
}

// The threads among `ids` that are snoozed, read in one statement: only
// these can take a reply marker, and nothing in a batch's writes snoozes one.
StoreResult<std::set<std::string>> snoozed_threads(sqlite::Connection& conn, const std::set<std::string>& ids) {
  constexpr std::size_t kPerStatement = 500;
  std::set<std::string> out;
  // Pointers to the set's own strings avoid copying them; `ids` is not changed here, so they stay
  // valid. An empty set runs no statement.
  std::vector<const std::string*> list;
  for (const auto& id : ids) list.push_back(&id);
  for (std::size_t from = 0; from < list.size(); from += kPerStatement) {
    const std::size_t n = std::min(kPerStatement, list.size() - from);
    std::string sql = "SELECT id FROM threads WHERE snoozed_until_ms IS NOT NULL AND id IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto st = TRY(conn.prepare(sql));
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), *list[from + i]);
    while (TRY(st.step())) out.insert(TRY(st.get_text(0)));
  }
  return out;
}

// Writes one staged entry and must run inside the caller's transaction. It adds to `rebuild` the
// threads whose views are out of date, and to `to_index` the rows that are new. For a message in
// several mailboxes, the first call inserts it and the later ones find it and add their
// membership.
StoreResult<void> write_staged(sqlite::Connection& conn, const SyncContext& ctx, const Staged& s,
                               const std::set<std::string>& snoozed, std::set<std::string>& rebuild,
                               std::vector<std::int64_t>& to_index) {
  const FetchedHeader& f = s.record->fetched;
  const ParsedHeaders& p = s.record->parsed;
  const bool has_attachments =
      std::any_of(f.attachments.begin(), f.attachments.end(), [](const auto& a) { return !a.is_inline; });
  // Has to be read before the upsert: afterwards a row exists in either case, and its old thread
  // is overwritten. No value means the message is new, and the steps below depend on that.
  std::optional<std::string> previous;
  {
    auto st = TRY(conn.cached("SELECT thread_id FROM messages WHERE account_id = ?1 AND ext_id = ?2"));
    st.bind(1, ctx.account_id).bind(2, s.ext_id);
    if (TRY(st.step())) previous = TRY(st.get_text(0));
  }
  std::int64_t row = 0;
  {
    // On a conflict the header fields stay as first stored, while flags, thread and priority take
    // the new values. The internal date is filled in only where it was missing. The rule id
    // follows the stage: without a new stage the old rule id is kept. The snippet is bound as
    // empty here, so an existing one survives.
    auto st = TRY(conn.cached(
        "INSERT INTO messages (account_id, ext_id, message_id, in_reply_to, refs, thread_id,\n"
        "from_name, from_email, to_json, cc_json, subject, snippet, date_ms, flags, size,\n"
        "list_unsubscribe, list_unsubscribe_post, precedence, auto_submitted,\n"
        "has_attachments, has_invite, tab, priority, classify_stage, classify_rule_id, internal_date_ms)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26)\n"
        "ON CONFLICT(account_id, ext_id) DO UPDATE SET flags = excluded.flags,\n"
        "internal_date_ms = COALESCE(messages.internal_date_ms, excluded.internal_date_ms),\n"
        "thread_id = excluded.thread_id, tab = COALESCE(excluded.tab, messages.tab),\n"
        "classify_rule_id = CASE WHEN excluded.classify_stage IS NULL THEN messages.classify_rule_id ELSE "
        "excluded.classify_rule_id END,\n"
        "classify_stage = COALESCE(excluded.classify_stage, messages.classify_stage),\n"
        "priority = excluded.priority, snippet = CASE WHEN excluded.snippet = '' THEN messages.snippet ELSE "
        "excluded.snippet END\n"
        "RETURNING id"));
    st.bind(1, ctx.account_id).bind(2, s.ext_id).bind(3, p.message_id).bind(4, p.in_reply_to);
    if (p.references.empty()) st.bind_null(5);
    else st.bind(5, join_refs(p.references));
    st.bind(6, s.thread_id).bind(7, p.from_name).bind(8, p.from_email);
    st.bind(9, write_address_list(p.to)).bind(10, write_address_list(p.cc));
    st.bind(11, p.subject).bind(12, "").bind(13, s.date_ms).bind(14, f.flags);
    // SQLite integers are signed 64-bit, so a larger unsigned size is capped instead of turning
    // negative.
    st.bind(15, static_cast<std::int64_t>(std::min<std::uint64_t>(f.size, INT64_MAX)));
    st.bind(16, p.list_unsubscribe).bind(17, p.list_unsubscribe_post).bind(18, p.precedence);
    st.bind(19, p.auto_submitted).bind(20, has_attachments).bind(21, s.has_invite).bind(22, s.tab);
    st.bind(23, s.priority).bind(24, s.stage).bind(25, s.rule_id).bind(26, f.internal_date_ms);
    // The statement returns the row's id for an insert and for an update alike; the memberships
    // and attachments below need it.
    if (!TRY(st.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
    row = TRY(st.get_int64(0));
  }
  // The message has moved to another thread, so the one it left needs its view rebuilt too.
  if (previous && *previous != s.thread_id) rebuild.insert(*previous);
  // Marks a snoozed thread as answered, for a newly inserted message only. The message must be
  // strictly newer than the others in the thread: with 400 as the latest, 500 sets the marker and
  // 400 does not. Its own row is already in the table, hence the exclusion by id. Mail from one of
  // the user's own accounts, or staged for a sent mailbox, sets nothing.
  if (!previous && snoozed.contains(s.thread_id)) {
    auto st = TRY(conn.cached(
        "INSERT OR IGNORE INTO kv (key, value)\n"
        "SELECT 'snooze_reply:' || t.id, '1' FROM threads t\n"
        "WHERE t.id = ?1 AND t.snoozed_until_ms IS NOT NULL\n"
        "AND ?2 > COALESCE((SELECT MAX(date_ms) FROM messages WHERE thread_id = ?1 AND id != ?3), 0)\n"
        "AND NOT EXISTS (SELECT 1 FROM accounts WHERE lower(address) = lower(?4))\n"
        "AND NOT EXISTS (SELECT 1 FROM mailboxes WHERE id = ?5 AND role = ?6)"));
    st.bind(1, s.thread_id).bind(2, s.date_ms).bind(3, row).bind(4, std::string(trim(p.from_email)));
    TRY(st.bind(5, s.mailbox_id).bind(6, "sent").run());
  }
  {
    // A mailbox and UID name one membership, so a repeated fetch updates it instead of adding a
    // second.
    auto st = TRY(conn.cached(
        "INSERT INTO message_mailboxes (mailbox_id, uid, message_id, modseq) VALUES (?1, ?2, ?3, ?4)\n"
        "ON CONFLICT(mailbox_id, uid) DO UPDATE SET message_id = excluded.message_id, modseq = excluded.modseq"));
    st.bind(1, s.mailbox_id).bind(2, f.uid).bind(3, row);
    if (f.modseq) st.bind(4, static_cast<std::int64_t>(*f.modseq));
    else st.bind_null(4);
    TRY(st.run());
  }
  // The row written just above keeps its place: server UIDs are unsigned, so the test for a
  // negative one cannot match it.
  if (previous) {
    // The server's copy has arrived: a provisional membership a local
    // operation created for this message in this mailbox is now redundant.
    // A row inserted just now has none: memberships go with their message.
    auto st = TRY(conn.cached(
        "DELETE FROM message_mailboxes WHERE mailbox_id = ?1 AND message_id = ?2 AND uid < 0"));
    TRY(st.bind(1, s.mailbox_id).bind(2, row).run());
  }
  // The insert has no conflict clause, so this guard keeps a message's attachments from being
  // stored again on a later sync or for its second mailbox. The same guard lets each row enter
  // `to_index` once.
  if (!previous) {
    for (const auto& a : f.attachments) {
      auto st = TRY(conn.cached(
          "INSERT INTO attachments (message_id, part_id, filename, mime, size, is_inline, content_id)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
      // The page offers the stored name when it saves the file: never a path.
      st.bind(1, row).bind(2, a.part_id).bind(3, mime::safe_attachment_name(a.filename, mime::default_attachment_name(a.mime)));
      st.bind(4, a.mime);
      st.bind(5, static_cast<std::int64_t>(std::min<std::uint64_t>(a.size, INT64_MAX)));
      TRY(st.bind(6, a.is_inline).bind(7, a.content_id).run());
    }
    to_index.push_back(row);
  }
  rebuild.insert(s.thread_id);
  return {};
}

}  // namespace

// Strips prefixes until none is left, with the white space after each: "Re: Fwd:  Lunch  Plans"
// loses "Re:", then "Fwd:", and ends as "lunch plans". The loop ends because each round removes at
// least three characters.
std::string normalize_subject(std::string_view subject) {
  std::string_view rest = trim(subject);
  for (;;) {
    const std::size_t cut = reply_prefix_length(rest);
    if (cut == 0) break;
    rest.remove_prefix(cut);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  }
  return collapse_lower(rest);
}

// Stops at the first failure and returns it; the ids after that one are not touched.
StoreResult<void> set_screened_markers(MailStore& store, const std::vector<std::string>& ids, bool set) {
  for (const auto& id : ids) {
    const std::string key = std::string(kv_keys::kScreened) + id;
    if (set) TRY(kv_put(store, key, "1"));
    else TRY(kv_delete(store, key));
  }
  return {};
}

// Prefers the server's own message number, then a fingerprint of the headers, then the position in
// the folder. The first two leave the mailbox out, so a copy found in a second folder with the
// same values shares one row. The last is tied to one mailbox, UIDVALIDITY and UID. The prefixes
// keep the three kinds from colliding.
std::string message_ext_id(std::string_view account_id, std::string_view mailbox_id, std::uint32_t uidvalidity,
                           const HeaderRecord& r) {
  if (r.fetched.gm_msgid) return "gm:" + std::to_string(*r.fetched.gm_msgid);
  const ParsedHeaders& p = r.parsed;
  std::string data;
  if (p.message_id && p.date_ms && !p.from_email.empty()) {
    // The zero bytes mark where each part ends; without them "ab" with "c" and "a" with "bc" would
    // give the same digest.
    data.append(*p.message_id).push_back('\0');
    data.append(ascii_lower(p.from_email)).push_back('\0');
    data.append(std::to_string(*p.date_ms)).push_back('\0');
    data.append(std::to_string(r.fetched.size));
    return "fp:" + hex_digest_prefix(data, 12);
  }
  data.append(account_id).push_back('\0');
  data.append(mailbox_id).push_back('\0');
  data.append(std::to_string(uidvalidity)).push_back('\0');
  data.append(std::to_string(r.fetched.uid));
  return "u:" + hex_digest_prefix(data, 12);
}

// The first reference is normally the message that began the conversation. A message <a> uses its
// own id as key, and a reply with references <a> <b> also yields <a>, so both reach the same
// thread id even if they are stored in different batches.
std::string thread_key(const ParsedHeaders& p, std::string_view ext_id) {
  if (!p.references.empty()) return p.references.front();
  if (p.in_reply_to) return *p.in_reply_to;
  if (p.message_id) return *p.message_id;
  return "ext:" + std::string(ext_id);
}

// The same account and key give the same id on each run, and no lookup is needed. The account is
// part of the digest, so two accounts that hold the same conversation keep separate threads.
std::string thread_id_for(std::string_view account_id, std::string_view key) {
  std::string data(account_id);
  data.push_back('\0');
  data.append(key);
  return "t" + hex_digest_prefix(data, 10);
}

HeaderRecord read_header_record(FetchedHeader header) {
  HeaderRecord r;
  // Parsing comes first because the next line moves the header, raw block included, out of the
  // argument.
  r.parsed = parse_header_fields(header.header);
  r.fetched = std::move(header);
  // Nothing after this reads the raw block: a header of megabytes goes now.
  std::string().swap(r.fetched.header);
  return r;
}

// An estimate of the memory one record takes, for limiting how much is gathered before storing.
// The raw block counts by capacity, since that is what stays allocated; other texts count by
// length.
std::size_t held_bytes(const HeaderRecord& r) {
  // Each text costs its bytes and its own record.
  constexpr std::size_t kText = sizeof(std::string);
  std::size_t n = sizeof(HeaderRecord) + r.fetched.header.capacity();
  for (const auto& l : r.fetched.labels) n += kText + l.size();
  for (const auto& a : r.fetched.attachments)
    n += sizeof(AttachmentPart) + a.part_id.size() + a.filename.size() + a.mime.size() +
         (a.content_id ? a.content_id->size() : 0);
  const ParsedHeaders& p = r.parsed;
  for (const auto& id : p.references) n += kText + id.size();
  for (const auto* list : {&p.to, &p.cc})
    for (const auto& a : *list) n += sizeof(Address) + a.name.size() + a.email.size();
  n += p.from_name.size() + p.from_email.size() + p.subject.size();
  for (const auto* text : {&p.message_id, &p.in_reply_to, &p.list_unsubscribe, &p.list_unsubscribe_post, &p.list_id,
                           &p.precedence, &p.auto_submitted})
    if (*text) n += (*text)->size();
  return n;
}

std::vector<HeaderRecord> read_header_records(std::vector<FetchedHeader> headers) {
  std::vector<HeaderRecord> records;
  records.reserve(headers.size());
  for (auto& h : headers) records.push_back(read_header_record(std::move(h)));
  // A stable sort keeps records that compare equal in the order they arrived. The order matters
  // later: an earlier record's thread is handed on to later ones that mention its ids.
  std::stable_sort(records.begin(), records.end(), header_record_order);
  return records;
}

StoreResult<void> store_headers(const SyncContext& ctx, std::string_view mailbox_id, std::uint32_t uidvalidity,
                                std::vector<FetchedHeader> headers, const MailboxChooser& chooser,
                                std::uint32_t new_floor, SyncChanges& changes) {
  return store_header_records(ctx, mailbox_id, uidvalidity, read_header_records(std::move(headers)), chooser,
                              new_floor, changes);
}

StoreResult<void> store_header_records(const SyncContext& ctx, std::string_view mailbox_id, std::uint32_t uidvalidity,
                                       const std::vector<HeaderRecord>& records, const MailboxChooser& chooser,
                                       std::uint32_t new_floor, SyncChanges& changes) {
  MailStore& store = *ctx.store;
  // Copies of drafts the user discarded or sent wait for their deletion on the server: a sync
  // meanwhile must not put them back into their conversations.
  const HiddenDraftCopies discarded =
      ctx.drafts.hidden_copies ? TRY(ctx.drafts.hidden_copies(store, ctx.account_id)) : HiddenDraftCopies{};

  // Lets the loop below tell whether a new message lands in an inbox, without a query per message.
  std::set<std::string> inbox_ids;
  {
    auto conn = store.read();
    auto st = TRY(conn->cached("SELECT id FROM mailboxes WHERE account_id = ?1 AND role = 'inbox'"));
    st.bind(1, ctx.account_id);
    while (TRY(st.step())) inbox_ids.insert(TRY(st.get_text(0)));
  }

  // Phase one writes nothing those lookups could see, so one read for the
  // whole chunk answers what asking id by id would.
  std::set<std::string> all_ids, ask_alone;
  for (const HeaderRecord& r : records) {
    if (r.parsed.message_id) all_ids.insert(*r.parsed.message_id);
    if (r.parsed.in_reply_to) all_ids.insert(*r.parsed.in_reply_to);
    all_ids.insert(r.parsed.references.begin(), r.parsed.references.end());
  }
  const std::map<std::string, std::string> stored = TRY(stored_threads(store, ctx.account_id, all_ids, ask_alone));

  // Maps message ids to the threads chosen earlier in this batch. The staged messages are not in
  // the database yet, so two new messages of one conversation can find each other only through
  // this map.
  std::map<std::string, std::string> batch_threads;
  std::vector<Staged> staged;
  for (const HeaderRecord& r : records) {
    const ParsedHeaders& p = r.parsed;
    // A skipped record leaves no trace: it is not staged, not reported in `changes`, and its ids
    // do not join `batch_threads`.
    if (discarded && discarded(p.message_id, [&] { return chooser(r); })) continue;
    Staged base;
    base.record = &r;
    base.ext_id = message_ext_id(ctx.account_id, mailbox_id, uidvalidity, r);
    // The Date header wins, then the server's internal date; with neither, the message is dated 0.
    base.date_ms = p.date_ms ? *p.date_ms : r.fetched.internal_date_ms.value_or(0);

    std::vector<std::string> candidates;
    auto add_candidate = [&](const std::string& id) {
      if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) candidates.push_back(id);
    };
    // The order is the order of preference: the message's own id, its direct parent, then the
    // references from the front. The first one with a known thread decides.
    if (p.message_id) add_candidate(*p.message_id);
    if (p.in_reply_to) add_candidate(*p.in_reply_to);
    for (const auto& ref : p.references) add_candidate(ref);

    std::optional<std::string> thread;
    for (const auto& c : candidates)
      if (auto it = batch_threads.find(c); it != batch_threads.end()) {
        thread = it->second;
        break;
      }
    // Runs only when the batch gave no thread, and stops at the first id that has one. Ids with a
    // tied oldest date take the single lookup instead of the prepared map.
    for (std::size_t i = 0; !thread && i < candidates.size(); ++i) {
      if (ask_alone.contains(candidates[i])) thread = TRY(thread_by_message_id(store, ctx.account_id, candidates[i]));
      else if (auto it = stored.find(candidates[i]); it != stored.end()) thread = it->second;
    }
    // The subject is trusted only when the message names no parent at all; one with reply headers
    // goes by its ids.
    if (!thread && !p.in_reply_to && p.references.empty())
      thread = TRY(thread_by_subject(store, ctx.account_id, p, base.date_ms));
    if (!thread) thread = thread_id_for(ctx.account_id, thread_key(p, base.ext_id));
    base.thread_id = *thread;
    // Ids of messages not yet seen are recorded as well, so two replies to the same absent parent
    // end up together. emplace leaves an existing entry alone: the first thread given to an id
    // stands for the batch.
    for (const auto& c : candidates) batch_threads.emplace(c, base.thread_id);

    const Classification cls = ctx.classify ? ctx.classify(p) : default_classification(p);
    const std::vector<std::string> mailboxes = chooser(r);
    // With a floor of 500, UID 500 is new and 499 is not. Older mail is stored the same way but is
    // not announced as new and triggers no rules.
    const bool is_new = r.fetched.uid >= new_floor;
    if (is_new) {
      const bool in_inbox =
          std::any_of(mailboxes.begin(), mailboxes.end(), [&](const auto& m) { return inbox_ids.contains(m); });
      if (in_inbox) {
        changes.inbox_new_threads.insert(base.thread_id);
        if (cls.rule_effect || cls.rule_action || cls.screened)
          changes.classified.push_back({base.thread_id, cls});
      }
    }
    // The thread lookups of this phase read only the messages table, so writing the marker here
    // does not change their answers.
    if (cls.screened) TRY(set_screened_markers(store, {base.thread_id}, true));
    base.tab = tab_of(cls);
    base.priority = cls.priority;
    base.stage = cls.stage;
    base.rule_id = cls.rule_id;
    // Either sign is enough: the message itself is a calendar item, or one of its parts is. The
    // type is compared in lower case because MIME types ignore case.
    base.has_invite = p.is_calendar || std::any_of(r.fetched.attachments.begin(), r.fetched.attachments.end(),
                                                   [](const auto& a) { return ascii_lower(a.mime) == "text/calendar"; });
    // One entry per mailbox, alike except for `mailbox_id`; if the chooser names none, the message
    // is not written.
    for (const auto& m : mailboxes) {
      Staged s = base;
      s.mailbox_id = m;
      staged.push_back(std::move(s));
    }
    changes.touched_threads.insert(base.thread_id);
    if (is_new) changes.new_mail_threads.insert(base.thread_id);
  }

  // The write phase: everything staged goes in under a single commit. The connection is declared
  // before the transaction, so it is still there when the transaction object is destroyed.
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  std::set<std::string> staged_threads;
  for (const Staged& s : staged) staged_threads.insert(s.thread_id);
  // Read once before the writes, so the marker query in `write_staged` is spared for threads that
  // are not snoozed.
  const std::set<std::string> snoozed = TRY(snoozed_threads(*conn, staged_threads));
  std::set<std::string> rebuild;
  std::vector<std::int64_t> to_index;
  for (const Staged& s : staged) TRY(write_staged(*conn, ctx, s, snoozed, rebuild, to_index));
  // The full-text rows go in together after the other writes: every statement
  // that opens a savepoint makes the index flush what it holds, so indexing
  // between them would write one index segment per message.
  TRY(index_messages(*conn, to_index));
  // Comes after all rows are written, when `rebuild` is complete. It is a set, so a thread that
  // received ten messages is rebuilt once, and threads that lost a message are included.
  TRY(rebuild_thread_views(*conn, rebuild));
  TRY(tx.commit());
  return {};
}

}  // namespace tevra
