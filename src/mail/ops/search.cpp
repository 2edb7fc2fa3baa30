#include "mail/ops/search.h"

#include <algorithm>

#include "mail/ops/op_records.h"
#include "mail/store/mailbox_role.h"

namespace tevra::ops {

StoreResult<std::vector<ThreadRow>> search_threads(MailStore& store, const SearchQuery& query) {
  std::vector<std::string> terms;
  auto add = [&](std::optional<std::string_view> column, const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      if (auto term = fts_prefix_term(column, t)) terms.push_back(std::move(*term));
    }
  };
  add(std::nullopt, query.words);
  add("from_t", query.from);
  add("to_t", query.to);
  add("subject", query.subject);

  std::string sql = "SELECT m.thread_id FROM messages m INDEXED BY messages_date WHERE 1";
  std::vector<SqlValue> values;
  if (!terms.empty()) {
    std::string match;
    for (const auto& t : terms) match += (match.empty() ? "" : " AND ") + t;
    sql += " AND m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)";
    values.emplace_back(match);
  }
  sql += " AND (m.flags & 16) = 0";
  if (query.has_attachment) sql += " AND m.has_attachments = 1";
  if (query.is_unread) sql += " AND (m.flags & 1) = 0";
  if (query.is_pinned) sql += " AND EXISTS (SELECT 1 FROM threads t WHERE t.id = m.thread_id AND t.pinned = 1)";
  if (query.in_role) {
    sql += " AND EXISTS (SELECT 1 FROM message_mailboxes mm JOIN mailboxes mb ON mb.id = mm.mailbox_id\n"
           "         WHERE mm.message_id = m.id AND mb.role = ?)";
    values.emplace_back(std::string(mailbox_role_text(*query.in_role)));
  }
  if (query.in_mailbox_id) {
    sql += " AND EXISTS (SELECT 1 FROM message_mailboxes mm WHERE mm.message_id = m.id AND mm.mailbox_id = ?)";
    values.emplace_back(*query.in_mailbox_id);
  }
  if (query.before_ms) {
    sql += " AND m.date_ms < ?";
    values.emplace_back(*query.before_ms);
  }
  if (query.after_ms) {
    sql += " AND m.date_ms >= ?";
    values.emplace_back(*query.after_ms);
  }
  if (query.account_id) {
    sql += " AND m.account_id = ?";
    values.emplace_back(*query.account_id);
  }
  sql += " ORDER BY m.date_ms DESC";

  auto conn = store.read();
  auto stmt = TRY(conn->prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::visit([&](const auto& v) { stmt.bind(static_cast<int>(i + 1), v); }, values[i]);
  }
  std::vector<std::string> ids;
  while (ids.size() < query.limit && TRY(stmt.step())) {
    std::string id = TRY(stmt.get_text(0));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  std::vector<ThreadRow> rows;
  for (const auto& id : ids) {
    if (auto row = TRY(load_thread_row(*conn, id))) rows.push_back(std::move(*row));
  }
  const ThreadOverlay overlay = TRY(load_thread_overlay(*conn));
  for (auto& r : rows) apply_thread_overlay(overlay, r);
  return rows;
}

}  // namespace tevra::ops
