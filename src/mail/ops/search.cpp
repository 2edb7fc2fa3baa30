#include "mail/ops/search.h"

#include <algorithm>

#include "mail/ops/op_records.h"
#include "mail/store/fts_terms.h"
#include "mail/store/mailbox_role.h"

namespace tevra::ops {

namespace {

// Below this many full-text matches the search starts from the matches and
// sorts them by date; from this many on it walks the date index, which stops
// as soon as the page is full. The count stops at the threshold, so it costs
// no more than reading that many matches.
constexpr std::int64_t kFewMatches = 2000;
// A longer prefix is spelled out as its words only when they are this few;
// each word is one more seek per probed row.
constexpr std::size_t kMaxWords = 8;
// The newest messages sampled to judge how dense the matches are. Probing the
// date walk pays one index seek per new thread, so it only wins when a good
// share of the rows match (at least one in kDenseShare).
constexpr std::int64_t kSample = 256;
constexpr std::int64_t kDenseShare = 5;

struct TermText {
  std::optional<std::string_view> column;
  std::string_view text;
};

std::vector<TermText> term_texts(const SearchQuery& query) {
  std::vector<TermText> out;
  auto add = [&](std::optional<std::string_view> column, const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      if (fts_prefix_term(column, t)) out.push_back({column, t});
    }
  };
  add(std::nullopt, query.words);
  add("from_t", query.from);
  add("to_t", query.to);
  add("subject", query.subject);
  return out;
}

std::string joined_match(const SearchQuery& query) {
  std::string match;
  for (const auto& t : term_texts(query)) match += (match.empty() ? "" : " AND ") + *fts_prefix_term(t.column, t.text);
  return match;
}

StoreResult<std::int64_t> count_matches(sqlite::Connection& conn, const std::string& match, std::int64_t cap) {
  auto st = TRY(conn.cached("SELECT COUNT(*) FROM (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)"));
  st.bind(1, match).bind(2, cap);
  if (!TRY(st.step())) return std::int64_t{0};
  return st.int64(0);
}

StoreResult<bool> few_matches(sqlite::Connection& conn, const std::string& match) {
  return TRY(count_matches(conn, match, kFewMatches)) < kFewMatches;
}

// Whether at least one in kDenseShare of the newest messages matches.
StoreResult<bool> dense_matches(sqlite::Connection& conn, const std::string& match) {
  const std::int64_t from = TRY(conn.query_int64("SELECT IFNULL(MAX(id), 0) FROM messages")) - kSample;
  auto rows = TRY(conn.cached("SELECT COUNT(*) FROM messages WHERE id > ?1"));
  rows.bind(1, from);
  if (!TRY(rows.step())) return false;
  const std::int64_t sampled = rows.int64(0);
  auto hits = TRY(conn.cached("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid > ?2"));
  hits.bind(1, match).bind(2, from);
  if (!TRY(hits.step())) return false;
  return sampled > 0 && hits.int64(0) * kDenseShare >= sampled;
}

bool ascii_word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The term in a form the index answers by seeks alone, or none.
StoreResult<std::optional<std::string>> spelled_out_term(sqlite::Connection& conn, const TermText& t) {
  using Answer = std::optional<std::string>;
  // The index's tokenizer splits ASCII text at every character that is not a
  // letter or digit and folds it to lower case; other text is left to it.
  // Control characters are dropped before, as the prefix term drops them.
  std::vector<std::string> tokens(1);
  for (const unsigned char c : t.text) {
    if (c >= 0x80) return Answer{};
    if (c < 32 || c == 127) continue;
    if (ascii_word_char(c)) {
      tokens.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!tokens.back().empty()) {
      tokens.emplace_back();
    }
  }
  if (tokens.back().empty()) tokens.pop_back();
  if (tokens.empty()) return Answer{};
  const std::string& last = tokens.back();
  if (last.size() == 2 || last.size() == 3) return fts_prefix_term(t.column, t.text);
  if (last.size() == 1) return Answer{};
  auto words = TRY(fts_words_with_prefix(conn, last, kMaxWords));
  if (!words || words->empty()) return Answer{};
  std::string head;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) head += tokens[i] + ' ';
  std::string term = "(";
  for (std::size_t i = 0; i < words->size(); ++i) {
    term += i ? " OR \"" : "\"";
    for (const char c : head + (*words)[i]) term += c == '"' ? std::string("\"\"") : std::string(1, c);
    term += '"';
  }
  term += ')';
  if (t.column) term = std::string(*t.column) + " : " + term;
  return Answer(std::move(term));
}

}  // namespace

StoreResult<SpelledMatch> spelled_out_match(sqlite::Connection& conn, const SearchQuery& query) {
  SpelledMatch out{.match = {}, .seekable = true};
  for (const auto& t : term_texts(query)) {
    std::string term = *fts_prefix_term(t.column, t.text);
    if (auto spelled = TRY(spelled_out_term(conn, t))) {
      term = std::move(*spelled);
    } else {
      out.seekable = false;
    }
    out.match += (out.match.empty() ? "" : " AND ") + term;
  }
  return out;
}

SearchPlan search_plan(const SearchQuery& query, MatchCount matches) {
  return search_plan(query, matches, joined_match(query));
}

SearchPlan search_plan(const SearchQuery& query, MatchCount matches, std::string match) {
  SearchPlan plan;
  std::string& sql = plan.sql;
  plan.match = std::move(match);
  const bool has_match = !plan.match.empty();
  // Ties of equal dates come in row order on every start, so all answer alike.
  if (matches == MatchCount::Few && has_match) {
    sql = "SELECT m.thread_id FROM messages m NOT INDEXED WHERE 1";
  } else if (matches == MatchCount::ManyProbed && has_match) {
    sql = "SELECT m.thread_id, m.id FROM messages m INDEXED BY messages_date WHERE 1";
  } else {
    sql = "SELECT m.thread_id FROM messages m INDEXED BY messages_date WHERE 1";
  }
  std::vector<SqlValue>& values = plan.values;
  if (has_match && matches != MatchCount::ManyProbed) {
    sql += " AND m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)";
    values.emplace_back(plan.match);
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

namespace {

// The distinct thread ids of the plan's rows in order, at most `limit`. A
// probed walk asks the index only about a row whose thread is not listed yet:
// a later row of a listed thread can't change the answer.
StoreResult<std::vector<std::string>> collect_threads(sqlite::Connection& conn, const SearchPlan& plan,
                                                      MatchCount matches, std::size_t limit) {
  auto stmt = TRY(conn.cached(plan.sql));
  for (std::size_t i = 0; i < plan.values.size(); ++i) {
    std::visit([&](const auto& v) { stmt.bind(static_cast<int>(i + 1), v); }, plan.values[i]);
  }
  const bool probed = matches == MatchCount::ManyProbed && !plan.match.empty();
  std::optional<sqlite::Statement> probe;
  if (probed) probe = TRY(conn.cached("SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = ?2"));
  std::vector<std::string> ids;
  while (ids.size() < limit && TRY(stmt.step())) {
    std::string id = TRY(stmt.get_text(0));
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    if (probed) {
      probe->reset();
      probe->bind(1, plan.match).bind(2, stmt.int64(1));
      if (!TRY(probe->step())) continue;
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

StoreResult<std::vector<std::string>> search_thread_ids(sqlite::Connection& conn, const SearchQuery& query,
                                                        MatchCount start, std::string match) {
  return collect_threads(conn, search_plan(query, start, std::move(match)), start, query.limit);
}

namespace {

// The threads of a search with a full-text query. When the newest rows match
// densely, the date walk asking about each new thread fills the page after a
// few seeks; otherwise the number of matches decides.
StoreResult<std::vector<std::string>> matching_threads(sqlite::Connection& conn, const SearchQuery& query) {
  SpelledMatch spelled = TRY(spelled_out_match(conn, query));
  MatchCount start = MatchCount::Many;
  if (spelled.seekable && TRY(dense_matches(conn, spelled.match))) {
    start = MatchCount::ManyProbed;
  } else if (TRY(few_matches(conn, spelled.match))) {
    start = MatchCount::Few;
  }
  return search_thread_ids(conn, query, start, std::move(spelled.match));
}

}  // namespace

StoreResult<std::vector<ThreadRow>> search_threads(MailStore& store, const SearchQuery& query) {
  auto conn = store.read();
  // One read transaction for every statement below: the words a prefix was
  // spelled out as are the words of the rows searched, and the thread rows
  // are read without taking the file's read lock once per row.
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  const SearchPlan plan = search_plan(query, MatchCount::Many);
  const std::vector<std::string> ids = plan.match.empty()
                                           ? TRY(collect_threads(*conn, plan, MatchCount::Many, query.limit))
                                           : TRY(matching_threads(*conn, query));
  std::vector<ThreadRow> rows;
  for (const auto& id : ids) {
    if (auto row = TRY(load_thread_row(*conn, id))) rows.push_back(std::move(*row));
  }
  const ThreadOverlay overlay = TRY(load_thread_overlay(*conn));
  for (auto& r : rows) apply_thread_overlay(overlay, r);
  return rows;
}

}  // namespace tevra::ops
