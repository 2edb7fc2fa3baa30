#pragma once
// Mail search: full-text terms and filters over messages, answered as thread rows.
#include <optional>
#include <vector>

#include "mail/ops/op_records.h"
#include "mail/store/mail_store.h"
#include "mail/store/search_query.h"
#include "mail/store/thread_row.h"

namespace tevra::ops {

// Where a search starts: from its full-text matches, sorted by date; along the
// date index testing each row against the matches gathered beforehand; or along
// the date index asking the full-text index about each new thread's row.
enum class MatchCount { Few, Many, ManyProbed };

// The statement of a search and its values in order. With few full-text
// matches it starts from them; otherwise (and without a full-text term) it
// walks the date index newest first. The probed walk leaves the full-text
// term out and selects the message id beside the thread id; the caller asks
// the index about each row it needs.
struct SearchPlan {
  std::string sql;
  std::vector<SqlValue> values;
  std::string match;  // the joined full-text query, empty when there is none
};
[[nodiscard]] SearchPlan search_plan(const SearchQuery& query, MatchCount matches);
// The same with the full-text query given (an equivalent form of the joined one).
[[nodiscard]] SearchPlan search_plan(const SearchQuery& query, MatchCount matches, std::string match);

// The query's full-text terms in a form the index answers row by row without
// gathering every match first: a prefix of two or three characters is served by
// the index's prefix tables, a longer one becomes the few indexed words it
// stands for. A term that can't be put so (a one-character or non-ASCII
// prefix, or one standing for no or many words) stays as it is, and the match
// is then not `seekable`: asking about one row would gather that term's matches.
struct SpelledMatch {
  std::string match;
  bool seekable = false;
};
[[nodiscard]] StoreResult<SpelledMatch> spelled_out_match(sqlite::Connection& conn, const SearchQuery& query);

// The distinct thread ids of the search's rows from the given start, newest
// match first, at most `query.limit`; `match` is the full-text query to use.
[[nodiscard]] StoreResult<std::vector<std::string>> search_thread_ids(sqlite::Connection& conn, const SearchQuery& query,
                                                                      MatchCount start, std::string match);

// Newest matching threads first, at most `query.limit` (the caller clamps it).
// Runs on the read-only connection; every outside value is bound, never spliced.
[[nodiscard]] StoreResult<std::vector<ThreadRow>> search_threads(MailStore& store, const SearchQuery& query);

}  // namespace tevra::ops
