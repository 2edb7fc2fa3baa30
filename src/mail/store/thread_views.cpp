#include "mail/store/thread_views.h"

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
  {
    auto del = TRY(conn.cached("DELETE FROM thread_views WHERE thread_id = ?1"));
    del.bind(1, thread_id);
    TRY(del.run());
  }
  if (visible.empty()) {
    auto del = TRY(conn.cached("DELETE FROM threads WHERE id = ?1"));
    del.bind(1, thread_id);
    TRY(del.run());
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

  auto ins = TRY(conn.cached(
      "INSERT INTO thread_views (thread_id, mailbox_id, account_id, role, tab, last_date_ms,\n"
      "  message_count, unread_count, flagged, has_attachments, has_invite, priority,\n"
      "  pinned, muted, snoozed_until_ms, subject, snippet, senders_json)\n"
      "SELECT DISTINCT ?1, mb.id, mb.account_id, mb.role, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15\n"
      "FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id\n"
      "JOIN mailboxes mb ON mb.id = mm.mailbox_id\n"
      "WHERE m.thread_id = ?1 AND (m.flags & 16) = 0"));
  ins.bind_all(thread_id, tab, newest.date_ms, static_cast<std::int64_t>(visible.size()), unread, flagged,
               attachments, invite, priority, pinned, muted, snoozed, subject, newest.snippet, senders);
  TRY(ins.run());
  return {};
}

}  // namespace tevra
