#include "mail/ops/search.h"

#include <algorithm>

#include "mail/ops/op_records.h"
#include "mail/store/mailbox_role.h"

namespace tevra::ops {

namespace {

// Below this many full-text matches the search starts from the matches and
// sorts them by date; from this many on it walks the date index, which stops
// as soon as the page is full. The count stops at the threshold, so it costs
// no more than reading that many matches.
constexpr std::int64_t kFewMatches = 2000;

StoreResult<bool> few_matches(sqlite::Connection& conn, const std::string& match) {
  auto st = TRY(conn.cached("SELECT COUNT(*) FROM (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)"));
  st.bind(1, match).bind(2, kFewMatches);
  if (!TRY(st.step())) return false;
  return st.int64(0) < kFewMatches;
}

}  // namespace

SearchPlan search_plan(const SearchQuery& query, MatchCount matches) {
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

  SearchPlan plan;
  std::string& sql = plan.sql;
  std::string match;
  for (const auto& t : terms) match += (match.empty() ? "" : " AND ") + t;
  plan.match = match;
  // Ties of equal dates come in row order either way, so both starts answer alike.
  sql = matches == MatchCount::Few && !match.empty() ? "SELECT m.thread_id FROM messages m NOT INDEXED WHERE 1"
                                                     : "SELECT m.thread_id FROM messages m INDEXED BY messages_date WHERE 1";
  std::vector<SqlValue>& values = plan.values;
  if (!match.empty()) {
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
  sql += " ORDER BY m.date_ms DESC, m.id";
  return plan;
}

StoreResult<std::vector<ThreadRow>> search_threads(MailStore& store, const SearchQuery& query) {
  auto conn = store.read();
  SearchPlan plan = search_plan(query, MatchCount::Many);
  if (!plan.match.empty() && TRY(few_matches(*conn, plan.match))) plan = search_plan(query, MatchCount::Few);
  auto stmt = TRY(conn->prepare(plan.sql));
  for (std::size_t i = 0; i < plan.values.size(); ++i) {
    std::visit([&](const auto& v) { stmt.bind(static_cast<int>(i + 1), v); }, plan.values[i]);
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
