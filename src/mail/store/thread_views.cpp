/*
 * Rebuilds the rows of thread_views, one per thread and mailbox, from the thread's messages, its
 * user state in threads and the mailboxes its messages lie in. Threads are handled in groups:
 * read_group fills their ThreadState entries with four queries, then write_thread works out the
 * wanted rows, compares them with the stored ones and writes only the differences. A thread
 * without visible messages loses its rows in both thread_views and threads.
 */
#include "mail/store/thread_views.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/store/addresses.h"

namespace tevra {

namespace {

struct ThreadMessage {
  std::string from_name;
  std::string from_email;
  std::string subject;
  std::string snippet;
  std::int64_t date_ms = 0;
  std::int64_t flags = 0;
  bool has_attachments = false;
  bool has_invite = false;
  // Empty when the message has no tab of its own; write_thread then looks at older messages.
  std::optional<std::string> tab;
  bool priority = false;
};

// Folds ASCII letters only, so addresses that differ in the case of other letters count as
// different senders.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    if (lo(static_cast<unsigned char>(a[i])) != lo(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The three most recent distinct senders, oldest of them first.
std::vector<Address> pick_senders(const std::vector<ThreadMessage>& v) {
  std::vector<Address> senders;
  // Goes from the newest message back and puts each new address in front. From a, b, a, c, d
  // (oldest first) it takes d, c and a and returns a, c, d. A sender's name comes from the newest
  // of their messages.
  for (auto it = v.rbegin(); it != v.rend() && senders.size() < 3; ++it) {
    bool seen = false;
    for (const auto& s : senders) seen = seen || equal_ascii_nocase(s.email, it->from_email);
    if (!seen) senders.insert(senders.begin(), Address{it->from_name, it->from_email});
  }
  return senders;
}

// A row of thread_views without its thread id, used both for what is stored and for what is
// wanted, so that the two can be compared.
struct ViewRow {
  std::string mailbox_id, account_id, role, tab;
  std::int64_t last_date_ms = 0, message_count = 0, unread_count = 0;
  bool flagged = false, has_attachments = false, has_invite = false, priority = false;
  bool pinned = false, muted = false;
  std::optional<std::int64_t> snoozed_until_ms;
  std::string subject, snippet, senders_json;
};

// The columns some index of the table holds, in its key or its WHERE.
bool same_keys(const ViewRow& a, const ViewRow& b) {
  // unread_count matters to the index only as zero or not: going from 3 to 2 keeps the keys equal,
  // going from 1 to 0 does not.
  return a.account_id == b.account_id && a.role == b.role && a.tab == b.tab && a.last_date_ms == b.last_date_ms &&
         (a.unread_count > 0) == (b.unread_count > 0) && a.pinned == b.pinned &&
         a.snoozed_until_ms == b.snoozed_until_ms;
}

// Has to cover every column update_row writes; a field left out here would keep its old value in
// the table when it alone changes.
bool same_values(const ViewRow& a, const ViewRow& b) {
  return same_keys(a, b) && a.message_count == b.message_count && a.unread_count == b.unread_count &&
         a.flagged == b.flagged && a.has_attachments == b.has_attachments && a.has_invite == b.has_invite &&
         a.priority == b.priority && a.muted == b.muted && a.subject == b.subject && a.snippet == b.snippet &&
         a.senders_json == b.senders_json;
}

// Runs a statement whose parameters ?1 to ?18 are every column of the row, in table order.
StoreResult<void> run_with_row(sqlite::Statement& st, std::string_view thread_id, const ViewRow& r) {
  // Insert and full update share this order, so a new column must get the same number in both
  // statements.
  st.bind_all(thread_id, r.mailbox_id, r.account_id, r.role, r.tab, r.last_date_ms, r.message_count,
              r.unread_count, r.flagged, r.has_attachments, r.has_invite, r.priority, r.pinned, r.muted,
              r.snoozed_until_ms, r.subject, r.snippet, r.senders_json);
  TRY(st.run());
  return {};
}

StoreResult<void> insert_row(sqlite::Connection& conn, std::string_view thread_id, const ViewRow& r) {
  auto st = TRY(conn.cached(
      "INSERT INTO thread_views (thread_id, mailbox_id, account_id, role, tab, last_date_ms,\n"
      "  message_count, unread_count, flagged, has_attachments, has_invite, priority,\n"
      "  pinned, muted, snoozed_until_ms, subject, snippet, senders_json)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"));
  return run_with_row(st, thread_id, r);
}

// SQLite rewrites an index only when the statement sets one of its columns,
// so the common update names none of them but `unread_count` (the WHERE of
// one partial index).
StoreResult<void> update_row(sqlite::Connection& conn, std::string_view thread_id, const ViewRow& r, bool keys) {
  if (keys) {
    auto st = TRY(conn.cached(
        "UPDATE thread_views SET account_id = ?3, role = ?4, tab = ?5, last_date_ms = ?6, message_count = ?7,\n"
        "  unread_count = ?8, flagged = ?9, has_attachments = ?10, has_invite = ?11, priority = ?12,\n"
        "  pinned = ?13, muted = ?14, snoozed_until_ms = ?15, subject = ?16, snippet = ?17, senders_json = ?18\n"
        "WHERE thread_id = ?1 AND mailbox_id = ?2"));
    return run_with_row(st, thread_id, r);
  }
  // Parameters are numbered anew here, so the row is bound by hand. The columns left out were
  // found equal by same_keys, so the table already holds their wanted values.
  auto st = TRY(conn.cached(
      "UPDATE thread_views SET message_count = ?3, unread_count = ?4, flagged = ?5, has_attachments = ?6,\n"
      "  has_invite = ?7, priority = ?8, muted = ?9, subject = ?10, snippet = ?11, senders_json = ?12\n"
      "WHERE thread_id = ?1 AND mailbox_id = ?2"));
  st.bind_all(thread_id, r.mailbox_id, r.message_count, r.unread_count, r.flagged, r.has_attachments,
              r.has_invite, r.priority, r.muted, r.subject, r.snippet, r.senders_json);
  TRY(st.run());
  return {};
}

// What one batch of reads tells about a thread: its visible messages (oldest
// first), its user state, its stored rows and the mailboxes its rows belong in.
struct ThreadState {
  std::vector<ThreadMessage> visible;
  bool pinned = false, muted = false;
  std::optional<std::int64_t> snoozed;
  // By mailbox id; write_thread removes the rows it has matched and deletes the rest from the
  // table.
  std::map<std::string, ViewRow> have;
  std::vector<ViewRow> targets;  // mailbox id, account id and role only
};

// Threads are read this many at a time, one statement per kind of row; ids
// left over in the last group are bound as NULL, which matches nothing.
constexpr int kGroup = 32;

// Gives "(?1,?2,...,?32)" for first = 1. The text is the same for every group, so each query has a
// single text to cache.
std::string in_list(int first) {
  std::string out = "(";
  for (int i = 0; i < kGroup; ++i) {
    if (i) out += ',';
    out += '?' + std::to_string(first + i);
  }
  return out + ')';
}

void bind_group(sqlite::Statement& st, const std::vector<const std::string*>& ids, std::size_t from) {
  for (int i = 0; i < kGroup; ++i) {
    const std::size_t at = from + static_cast<std::size_t>(i);
    // Slots past the end are set to NULL rather than left alone, since SQLite keeps a statement's
    // old bindings when it is reset, and ids of an earlier group could match again.
    if (at < ids.size()) st.bind(i + 1, *ids[at]);
    else st.bind_null(i + 1);
  }
}

StoreResult<void> read_group(sqlite::Connection& conn, const std::vector<const std::string*>& ids, std::size_t from,
                             std::map<std::string, ThreadState, std::less<>>& out) {
  const std::string list = in_list(1);
  {
    // rowid settles equal dates the way the thread index orders them.
    auto st = TRY(conn.cached(
        "SELECT thread_id, from_name, from_email, subject, snippet, date_ms, flags, has_attachments, has_invite,\n"
        "  tab, priority\n"
        "FROM messages WHERE thread_id IN " + list + " ORDER BY thread_id, date_ms, rowid"));
    bind_group(st, ids, from);
    while (TRY(st.step())) {
      ThreadMessage m;
      m.flags = st.int64(6);
      // Skipped before out is touched, so a thread with deleted messages only keeps an empty
      // visible list.
      if (m.flags & kFlagDeleted) continue;
      m.from_name = st.text(1);
      m.from_email = st.text(2);
      m.subject = st.text(3);
      m.snippet = st.text(4);
      m.date_ms = st.int64(5);
      m.has_attachments = st.int64(7) != 0;
      m.has_invite = st.int64(8) != 0;
      m.tab = st.opt_text(9);
      m.priority = st.int64(10) != 0;
      // Appended in query order, which makes the last element the newest message.
      out[st.text(0)].visible.push_back(std::move(m));
    }
  }
  {
    // A thread without a row in threads keeps the defaults: not pinned, not muted, not snoozed.
    auto st = TRY(conn.cached("SELECT id, pinned, muted, snoozed_until_ms FROM threads WHERE id IN " + list));
    bind_group(st, ids, from);
    while (TRY(st.step())) {
      ThreadState& t = out[st.text(0)];
      t.pinned = st.int64(1) != 0;
      t.muted = st.int64(2) != 0;
      t.snoozed = st.opt_int64(3);
    }
  }
  {
    auto st = TRY(conn.cached(
        "SELECT thread_id, mailbox_id, account_id, role, tab, last_date_ms, message_count, unread_count, flagged,\n"
        "  has_attachments, has_invite, priority, pinned, muted, snoozed_until_ms, subject, snippet, senders_json\n"
        "FROM thread_views WHERE thread_id IN " + list));
    bind_group(st, ids, from);
    while (TRY(st.step())) {
      ViewRow r;
      r.mailbox_id = st.text(1);
      r.account_id = st.text(2);
      r.role = st.text(3);
      r.tab = st.text(4);
      r.last_date_ms = st.int64(5);
      r.message_count = st.int64(6);
      r.unread_count = st.int64(7);
      r.flagged = st.int64(8) != 0;
      r.has_attachments = st.int64(9) != 0;
      r.has_invite = st.int64(10) != 0;
      r.priority = st.int64(11) != 0;
      r.pinned = st.int64(12) != 0;
      r.muted = st.int64(13) != 0;
      r.snoozed_until_ms = st.opt_int64(14);
      r.subject = st.text(15);
      r.snippet = st.text(16);
      r.senders_json = st.text(17);
      // Copied out because r, which still needs its own mailbox_id, is moved in the same call.
      std::string mailbox = r.mailbox_id;
      out[st.text(0)].have.emplace(std::move(mailbox), std::move(r));
    }
  }
  {
    // DISTINCT gives one target per mailbox however many messages lie there; write_thread would
    // take a second one for a new row and insert it.
    auto st = TRY(conn.cached(
        "SELECT DISTINCT m.thread_id, mb.id, mb.account_id, mb.role\n"
        "FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id\n"
        "JOIN mailboxes mb ON mb.id = mm.mailbox_id\n"
        "WHERE m.thread_id IN " + list + " AND (m.flags & 16) = 0"));
    bind_group(st, ids, from);
    while (TRY(st.step())) {
      ViewRow r;
      r.mailbox_id = st.text(1);
      r.account_id = st.text(2);
      r.role = st.text(3);
      out[st.text(0)].targets.push_back(std::move(r));
    }
  }
  return {};
}

StoreResult<void> write_thread(sqlite::Connection& conn, std::string_view thread_id, ThreadState& t) {
  const std::vector<ThreadMessage>& visible = t.visible;
  // Covers threads whose messages are gone or all flagged deleted. Pin, mute and snooze go with
  // the threads row.
  if (visible.empty()) {
    auto del = TRY(conn.cached("DELETE FROM thread_views WHERE thread_id = ?1"));
    del.bind(1, thread_id);
    TRY(del.run());
    auto del_thread = TRY(conn.cached("DELETE FROM threads WHERE id = ?1"));
    del_thread.bind(1, thread_id);
    TRY(del_thread.run());
    return {};
  }

  // The newest message that has a tab decides: with newsletters on the older message and none on
  // the newer, the thread stays in newsletters.
  std::string tab = "personal";
  for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
    if (it->tab) {
      tab = *it->tab;
      break;
    }
  }
  // The oldest non-empty subject names the thread, so a changed subject in a later reply does not
  // rename it.
  std::string subject;
  for (const auto& m : visible) {
    if (!m.subject.empty()) {
      subject = m.subject;
      break;
    }
  }
  std::int64_t unread = 0;
  bool flagged = false, attachments = false, invite = false, priority = false;
  for (const auto& m : visible) {
    if (!(m.flags & kFlagSeen)) ++unread;
    flagged = flagged || (m.flags & kFlagFlagged);
    attachments = attachments || m.has_attachments;
    invite = invite || m.has_invite;
    priority = priority || m.priority;
  }
  const ThreadMessage& newest = visible.back();

  ViewRow want;
  want.tab = tab;
  want.last_date_ms = newest.date_ms;
  want.message_count = static_cast<std::int64_t>(visible.size());
  want.unread_count = unread;
  want.flagged = flagged;
  want.has_attachments = attachments;
  want.has_invite = invite;
  want.priority = priority;
  want.pinned = t.pinned;
  want.muted = t.muted;
  want.snoozed_until_ms = t.snoozed;
  want.subject = subject;
  want.snippet = newest.snippet;
  want.senders_json = write_address_list(pick_senders(visible));

  // Rows are updated in place: a delete and re-insert would rewrite every
  // index of the table, where most changes (a message more, one read) touch
  // none of their keys.
  std::map<std::string, ViewRow>& have = t.have;
  // Rows of one thread differ only in mailbox, account and role. With stored rows A and B and
  // targets B and C, B is compared, C inserted, and A, left over in have, deleted below. With no
  // targets, every stored row goes while the threads row stays.
  for (const ViewRow& target : t.targets) {
    ViewRow r = want;
    r.mailbox_id = target.mailbox_id;
    r.account_id = target.account_id;
    r.role = target.role;
    auto it = have.find(r.mailbox_id);
    if (it == have.end()) {
      TRY(insert_row(conn, thread_id, r));
      continue;
    }
    const ViewRow& old = it->second;
    // A changed key needs the full update, any other change the short one, and equal rows are not
    // written.
    if (!same_keys(old, r)) TRY(update_row(conn, thread_id, r, true));
    else if (!same_values(old, r)) TRY(update_row(conn, thread_id, r, false));
    // Comes after the last use of old, which refers into this entry.
    have.erase(it);
  }
  for (const auto& [mailbox, row] : have) {
    auto del = TRY(conn.cached("DELETE FROM thread_views WHERE thread_id = ?1 AND mailbox_id = ?2"));
    del.bind(1, thread_id).bind(2, mailbox);
    TRY(del.run());
  }
  return {};
}

}  // namespace

// Opens no transaction of its own: on a failure the threads already written stay so unless the
// caller rolls back.
StoreResult<void> rebuild_thread_views(sqlite::Connection& conn, const std::set<std::string>& thread_ids) {
  // One thread's writes touch only its own rows, so a group's reads, made
  // before any of its writes, see what reading thread by thread would.
  const std::vector<const std::string*> ids = [&] {
    std::vector<const std::string*> v;
    for (const auto& id : thread_ids) v.push_back(&id);
    return v;
  }();
  // For example, 70 ids make groups starting at 0, 32 and 64; the last one binds 6 ids and 26
  // NULLs.
  for (std::size_t from = 0; from < ids.size(); from += kGroup) {
    std::map<std::string, ThreadState, std::less<>> states;
    TRY(read_group(conn, ids, from, states));
    const std::size_t to = std::min(ids.size(), from + kGroup);
    // An id that no query found gets an empty state from operator[], and write_thread then treats
    // it as a thread without messages.
    for (std::size_t i = from; i < to; ++i) TRY(write_thread(conn, *ids[i], states[*ids[i]]));
  }
  return {};
}

StoreResult<void> rebuild_thread_views(sqlite::Connection& conn, std::string_view thread_id) {
  return rebuild_thread_views(conn, std::set<std::string>{std::string(thread_id)});
}

}  // namespace tevra
