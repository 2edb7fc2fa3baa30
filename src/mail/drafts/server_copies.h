#pragma once
// Copies of drafts in the account's Drafts mailbox on the server: pending deletions carried out,
// the copies left by APPENDs with no answer looked for and deleted once no draft keeps them (see
// asked_copies.h), drafts saved since their last upload appended again and their older copy
// removed. Runs on a blocking-pool thread of the account's work block; IMAP failures are kept for
// the next pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/mail_event.h"
#include "mail/drafts/copy_retry.h"
#include "mail/host/imap_blocking.h"
#include "mail/store/mail_store.h"

namespace tevra {

// A draft saved this recently is still being typed: it waits for a later pass.
inline constexpr std::int64_t kDraftUploadQuietMs = 2'000;

struct DraftSyncReport {
  std::vector<std::string> uploaded;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> changed;  // draft id, new UID
  std::vector<std::pair<std::string, std::string>> failures;                 // draft id or kv key, error
  std::vector<std::string> refused;                                          // drafts whose copy was refused
  std::size_t deletions_cleared = 0;
};

// A copy the server refuses is counted on the draft with the server's words, and the draft is
// not copied again before its wait (`delays`) is over; a saved copy clears the count.
[[nodiscard]] StoreResult<DraftSyncReport> sync_drafts_to_server(MailStore& store, std::string_view account_id,
                                                                 const BlockingSession& session, std::int64_t now_ms,
                                                                 MailEventBus* bus, const CopyRetryDelays& delays = {});

}  // namespace tevra
