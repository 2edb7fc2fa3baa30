#pragma once
// One reconciliation pass of one folder: the database's picture of the folder
// (memberships, flags, cursor) brought into line with the IMAP server, then
// thread views, system operations, repaired operations and events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/mailbox_claim.h"
#include "mail/sync/store_headers.h"
#include "mail/sync/sync_types.h"

namespace tevra {

inline constexpr std::size_t kFirstPassBatch = 200;
inline constexpr std::size_t kHeaderChunk = 100;
// What one chunk's records may hold before they go to the store ahead of the
// chunk's end; a chunk of ordinary mail holds well under a megabyte.
inline constexpr std::size_t kHeaderChunkBytes = 8u << 20;

// `label_map` only for the All Mail folder of a server with X-GM-EXT-1, with the
// label folders (`direct` false) in `label_folders`. Passes over one mailbox
// run one at a time in this process: a second one waits for the first to end.
boost::asio::awaitable<SyncResult<SyncChanges>> sync_mailbox(ImapSession& session, const SyncContext& context,
                                                            const SyncFolder& folder,
                                                            const std::optional<GmailLabelMap>& label_map,
                                                            const std::vector<SyncFolder>& label_folders);

// The first chunk of the caller's next fetch, asked for while a call stores its
// last chunk, so the server's work and ours overlap from one call to the next too.
struct HeaderLookahead {
  struct Answer {
    std::vector<HeaderRecord> records;
    std::vector<std::uint32_t> withheld;
  };
  std::vector<std::uint32_t> next;  // set by the caller: the next call's first chunk (empty: none)
  std::vector<std::uint32_t> uids;  // the chunk `answer` is for
  std::optional<imap::ImapResult<Answer>> answer;  // none: fetched by the call itself
};

// What a header fetch does with the UIDs of the folder's fetches that ended a session (header_breaks.h).
enum class BrokenUids : std::uint8_t {
  passed_over,  // left out: they are kept back, and the withheld retry asks for them apart
  asked_apart,  // the UIDs given are one such fetch, asked for in the door's MessageScope
};

// Fetches and stores headers in chunks of 100 in the given order (a chunk
// whose records pass kHeaderChunkBytes is stored in parts); checks the cancel
// flag before every chunk. `uidnext_before`: a UID at or above it is new.
// The UIDs the server left unanswered are added to `changes.withheld_uids`; a
// fetch the server refuses fails the folder (folder_command_error). A fetch that
// ends the session fails, its UIDs noted (note_header_break) and told in one line;
// one asked apart that is answered leaves its UIDs suspect no more.
// With `ahead`, a first chunk it already holds is not fetched again, and its
// `next` chunk is fetched before the call waits for its last store; a failure
// of that fetch is answered by the call that uses it.
boost::asio::awaitable<SyncResult<void>> fetch_and_store_headers(ImapSession& session, const SyncContext& context,
                                                                std::string_view mailbox_id, std::uint32_t uidvalidity,
                                                                const std::vector<std::uint32_t>& uids,
                                                                const MailboxChooser& chooser, SyncChanges& changes,
                                                                std::uint32_t uidnext_before,
                                                                HeaderLookahead* ahead = nullptr,
                                                                BrokenUids broken = BrokenUids::passed_over);

// All Mail first, then the folders of the labels found in the map (quotes at
// both ends stripped, lower-cased, "\drafts" read as "\draft"), no repeats.
[[nodiscard]] std::vector<std::string> gmail_label_mailboxes(const GmailLabelMap& map,
                                                             const std::vector<std::string>& labels);

// The UIDNEXT to keep when the server named none: past every UID `listed` (ascending) and never
// below the one `stored`.
[[nodiscard]] std::uint32_t uidnext_past(const std::vector<std::uint32_t>& listed, std::optional<std::int64_t> stored);

// Records the account as backfilling with the fraction done (a failed write is
// ignored) and announces it as sync_status.
void report_backfill_progress(const SyncContext& context, double fraction);

// The system operations new messages call for (rules, muted threads), submitted;
// one that fails is logged and skipped. threads_changed names the threads applied.
void submit_system_ops(const SyncContext& context, SyncChanges& changes);

// Fresh operation id and the operations subsystem's submit; empty hook: skipped.
[[nodiscard]] StoreResult<void> submit_op(const SyncContext& context, const SystemOpRequest& request,
                                          std::int64_t now_ms);

}  // namespace tevra
