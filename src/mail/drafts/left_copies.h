#pragma once
// The server side of asked copies (asked_copies.h): looking in Drafts for the copies that APPENDs
// with no answer may have left, and deleting those no draft keeps. Runs on a blocking-pool thread
// of the account's work block, as server_copies does.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/drafts/asked_copies.h"
#include "mail/drafts/drafts_table.h"
#include "mail/host/imap_blocking.h"

namespace tevra {

using CopyFailures = std::vector<std::pair<std::string, std::string>>;  // draft id or kv key, error

// Deletes the UID only while it still names the message with that Message-ID, checked in the same
// selection under the mailbox's UIDVALIDITY: UIDs are reused when the mailbox is recreated. A copy
// no longer there counts as deleted; without a Message-ID nothing is touched.
[[nodiscard]] std::expected<void, ImapCommandError> delete_copy(const BlockingSession& session,
                                                                const std::string& path, std::int64_t uid,
                                                                const std::string& message_id);

// Deletes the copies; answers the deletions that wait for a later pass, the server having not
// answered (a refusal counts as done: asking again would be refused again).
[[nodiscard]] std::vector<ServerDelete> remove_copies(const BlockingSession& session, std::string_view account_id,
                                                      const std::string& path, const std::vector<std::int64_t>& uids,
                                                      const std::string& message_id);

// The account's copies a record names: the drafts' own (readable or not) and those whose deletion
// is pending. No look counts them as left by an ask.
[[nodiscard]] StoreResult<std::set<std::int64_t>> named_copies(MailStore& store, std::string_view account_id,
                                                               const DraftScan& scan);

// What a look in Drafts found under a Message-ID besides the copies a record names.
struct LeftCopies {
  std::optional<std::uint32_t> adopted;  // the draft's copy from now on: the newest, when it may be adopted
  std::vector<std::uint32_t> strays;     // the rest, to delete
  [[nodiscard]] std::int64_t found() const { return static_cast<std::int64_t>(strays.size()) + (adopted ? 1 : 0); }
};
[[nodiscard]] std::expected<LeftCopies, ImapCommandError> look_for_left_copies(const BlockingSession& session,
                                                                               const FolderRef& folder,
                                                                               const std::string& message_id,
                                                                               bool adoptable,
                                                                               const std::set<std::int64_t>& named);

// Asked copies of drafts that are gone (discarded, sent, moved to another account): each of the
// account's records (`asks`) whose Message-ID no draft of the account carries is looked for when
// due, and every copy found goes. A look or deletion the server did not answer waits for a later pass.
[[nodiscard]] StoreResult<void> remove_gone_drafts_copies(MailStore& store, const BlockingSession& session,
                                                          std::int64_t now_ms, const DraftScan& scan,
                                                          const std::vector<AskedCopies>& asks,
                                                          const std::set<std::int64_t>& named,
                                                          const CopyRetryDelays& delays, CopyFailures& failures);

// Looks for the copies the record's open asks left and deletes every one no record names (the
// draft's own copy, when it has one, is named), counting them against the open asks. Used when the
// record's look is due for a draft whose version saved now is copied, and for a gone draft's.
[[nodiscard]] StoreResult<void> clear_left_copies(MailStore& store, const BlockingSession& session,
                                                  std::int64_t now_ms, const AskedCopies& asked,
                                                  const std::set<std::int64_t>& named, const CopyRetryDelays& delays,
                                                  CopyFailures& failures);

}  // namespace tevra
