#pragma once
// Mail search: full-text terms and filters over messages, answered as thread rows.
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/store/search_query.h"
#include "mail/store/thread_row.h"

namespace tevra::ops {

// Newest matching threads first, at most `query.limit` (the caller clamps it).
// Runs on the read-only connection; every outside value is bound, never spliced.
[[nodiscard]] StoreResult<std::vector<ThreadRow>> search_threads(MailStore& store, const SearchQuery& query);

}  // namespace tevra::ops
