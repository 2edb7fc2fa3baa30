#pragma once
// Mail search: full-text terms and filters over messages, answered as thread rows.
#include <vector>

#include "mail/ops/op_records.h"
#include "mail/store/mail_store.h"
#include "mail/store/search_query.h"
#include "mail/store/thread_row.h"

namespace tevra::ops {

enum class MatchCount { Few, Many };

// The statement of a search and its values in order. With few full-text
// matches it starts from them; otherwise (and without a full-text term) it
// walks the date index newest first.
struct SearchPlan {
  std::string sql;
  std::vector<SqlValue> values;
  std::string match;  // the joined full-text query, empty when there is none
};
[[nodiscard]] SearchPlan search_plan(const SearchQuery& query, MatchCount matches);

// Newest matching threads first, at most `query.limit` (the caller clamps it).
// Runs on the read-only connection; every outside value is bound, never spliced.
[[nodiscard]] StoreResult<std::vector<ThreadRow>> search_threads(MailStore& store, const SearchQuery& query);

}  // namespace tevra::ops
