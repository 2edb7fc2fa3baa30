#include "mail/store/thread_views.h"

#include <map>
#include <optional>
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
  std::optional<std::string> tab;
  bool priority = false;
};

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
  for (auto it = v.rbegin(); it != v.rend() && senders.size() < 3; ++it) {
    bool seen = false;
    for (const auto& s : senders) seen = seen || equal_ascii_nocase(s.email, it->from_email);
    if (!seen) senders.insert(senders.begin(), Address{it->from_name, it->from_email});
  }
  return senders;
}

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
  return a.account_id == b.account_id && a.role == b.role && a.tab == b.tab && a.last_date_ms == b.last_date_ms &&
         (a.unread_count > 0) == (b.unread_count > 0) && a.pinned == b.pinned &&
         a.snoozed_until_ms == b.snoozed_until_ms;
}

bool same_values(const ViewRow& a, const ViewRow& b) {
  return same_keys(a, b) && a.message_count == b.message_count && a.unread_count == b.unread_count &&
         a.flagged == b.flagged && a.has_attachments == b.has_attachments && a.has_invite == b.has_invite &&
         a.priority == b.priority && a.muted == b.muted && a.subject == b.subject && a.snippet == b.snippet &&
         a.senders_json == b.senders_json;
}

StoreResult<std::map<std::string, ViewRow>> stored_rows(sqlite::Connection& conn, std::string_view thread_id) {
  std::map<std::string, ViewRow> out;
  auto st = TRY(conn.cached(
      "SELECT mailbox_id, account_id, role, tab, last_date_ms, message_count, unread_count, flagged,\n"
      "  has_attachments, has_invite, priority, pinned, muted, snoozed_until_ms, subject, snippet, senders_json\n"
      "FROM thread_views WHERE thread_id = ?1"));
  st.bind(1, thread_id);
  while (TRY(st.step())) {
    ViewRow r;
    r.mailbox_id = st.text(0);
    r.account_id = st.text(1);
    r.role = st.text(2);
    r.tab = st.text(3);
    r.last_date_ms = st.int64(4);
    r.message_count = st.int64(5);
    r.unread_count = st.int64(6);
    r.flagged = st.int64(7) != 0;
    r.has_attachments = st.int64(8) != 0;
    r.has_invite = st.int64(9) != 0;
    r.priority = st.int64(10) != 0;
    r.pinned = st.int64(11) != 0;
    r.muted = st.int64(12) != 0;
    r.snoozed_until_ms = st.opt_int64(13);
    r.subject = st.text(14);
    r.snippet = st.text(15);
    r.senders_json = st.text(16);
    out.emplace(r.mailbox_id, std::move(r));
  }
  return out;
}

StoreResult<void> insert_row(sqlite::Connection& conn, std::string_view thread_id, const ViewRow& r) {
  auto st = TRY(conn.cached(
      "INSERT INTO thread_views (thread_id, mailbox_id, account_id, role, tab, last_date_ms,\n"
      "  message_count, unread_count, flagged, has_attachments, has_invite, priority,\n"
      "  pinned, muted, snoozed_until_ms, subject, snippet, senders_json)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"));
  st.bind_all(thread_id, r.mailbox_id, r.account_id, r.role, r.tab, r.last_date_ms, r.message_count,
              r.unread_count, r.flagged, r.has_attachments, r.has_invite, r.priority, r.pinned, r.muted,
              r.snoozed_until_ms, r.subject, r.snippet, r.senders_json);
  TRY(st.run());
  return {};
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
    st.bind_all(thread_id, r.mailbox_id, r.account_id, r.role, r.tab, r.last_date_ms, r.message_count,
                r.unread_count, r.flagged, r.has_attachments, r.has_invite, r.priority, r.pinned, r.muted,
                r.snoozed_until_ms, r.subject, r.snippet, r.senders_json);
    TRY(st.run());
    return {};
  }
  auto st = TRY(conn.cached(
      "UPDATE thread_views SET message_count = ?3, unread_count = ?4, flagged = ?5, has_attachments = ?6,\n"
      "  has_invite = ?7, priority = ?8, muted = ?9, subject = ?10, snippet = ?11, senders_json = ?12\n"
      "WHERE thread_id = ?1 AND mailbox_id = ?2"));
  st.bind_all(thread_id, r.mailbox_id, r.message_count, r.unread_count, r.flagged, r.has_attachments,
              r.has_invite, r.priority, r.muted, r.subject, r.snippet, r.senders_json);
  TRY(st.run());
  return {};
}

}  // namespace

StoreResult<void> rebuild_thread_views(sqlite::Connection& conn, std::string_view thread_id) {
  std::vector<ThreadMessage> visible;
  {
    auto st = TRY(conn.cached(
        "SELECT from_name, from_email, subject, snippet, date_ms, flags, has_attachments, has_invite, tab, priority\n"
        "FROM messages WHERE thread_id = ?1 ORDER BY date_ms"));
    st.bind(1, thread_id);
    while (TRY(st.step())) {
      ThreadMessage m;
      m.flags = st.int64(5);
      if (m.flags & kFlagDeleted) continue;
      m.from_name = st.text(0);
      m.from_email = st.text(1);
      m.subject = st.text(2);
      m.snippet = st.text(3);
      m.date_ms = st.int64(4);
      m.has_attachments = st.int64(6) != 0;
      m.has_invite = st.int64(7) != 0;
      m.tab = st.opt_text(8);
      m.priority = st.int64(9) != 0;
      visible.push_back(std::move(m));
    }
  }
  if (visible.empty()) {
    auto del = TRY(conn.cached("DELETE FROM thread_views WHERE thread_id = ?1"));
    del.bind(1, thread_id);
    TRY(del.run());
    auto del_thread = TRY(conn.cached("DELETE FROM threads WHERE id = ?1"));
    del_thread.bind(1, thread_id);
    TRY(del_thread.run());
    return {};
  }

  bool pinned = false, muted = false;
  std::optional<std::int64_t> snoozed;
  {
    auto st = TRY(conn.cached("SELECT pinned, muted, snoozed_until_ms FROM threads WHERE id = ?1"));
    st.bind(1, thread_id);
    if (TRY(st.step())) {
      pinned = st.int64(0) != 0;
      muted = st.int64(1) != 0;
      snoozed = st.opt_int64(2);
    }
  }

  std::string tab = "personal";
  for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
    if (it->tab) {
      tab = *it->tab;
      break;
    }
  }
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
  const std::string senders = write_address_list(pick_senders(visible));

  ViewRow want;
  want.tab = tab;
  want.last_date_ms = newest.date_ms;
  want.message_count = static_cast<std::int64_t>(visible.size());
  want.unread_count = unread;
  want.flagged = flagged;
  want.has_attachments = attachments;
  want.has_invite = invite;
  want.priority = priority;
  want.pinned = pinned;
  want.muted = muted;
  want.snoozed_until_ms = snoozed;
  want.subject = subject;
  want.snippet = newest.snippet;
  want.senders_json = senders;

  // Rows are updated in place: a delete and re-insert would rewrite every
  // index of the table, where most changes (a message more, one read) touch
  // none of their keys.
  std::map<std::string, ViewRow> have = TRY(stored_rows(conn, thread_id));
  std::vector<ViewRow> targets;
  {
    auto st = TRY(conn.cached(
        "SELECT DISTINCT mb.id, mb.account_id, mb.role\n"
        "FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id\n"
        "JOIN mailboxes mb ON mb.id = mm.mailbox_id\n"
        "WHERE m.thread_id = ?1 AND (m.flags & 16) = 0"));
    st.bind(1, thread_id);
    while (TRY(st.step())) {
      ViewRow r = want;
      r.mailbox_id = st.text(0);
      r.account_id = st.text(1);
      r.role = st.text(2);
      targets.push_back(std::move(r));
    }
  }
  for (const ViewRow& r : targets) {
    auto it = have.find(r.mailbox_id);
    if (it == have.end()) {
      TRY(insert_row(conn, thread_id, r));
      continue;
    }
    const ViewRow& old = it->second;
    if (!same_keys(old, r)) TRY(update_row(conn, thread_id, r, true));
    else if (!same_values(old, r)) TRY(update_row(conn, thread_id, r, false));
    have.erase(it);
  }
  for (const auto& [mailbox, row] : have) {
    auto del = TRY(conn.cached("DELETE FROM thread_views WHERE thread_id = ?1 AND mailbox_id = ?2"));
    del.bind(1, thread_id).bind(2, mailbox);
    TRY(del.run());
  }
  return {};
}

}  // namespace tevra
