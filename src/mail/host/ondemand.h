#pragma once
// The on-demand phase of a session loop iteration: requests commands queued
// (sync one mailbox now, backfill the history window), then body prefetch.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/actor/running_account.h"
#include "mail/host/account_task.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"

namespace tevra {

inline constexpr std::size_t kBackfillBatch = 500;
inline constexpr int kPrefetchPerIteration = 20;
inline constexpr int kPrefetchFailureLimit = 3;

// The folder an on-demand sync of `mailbox_id` runs on: the folder itself, or
// All Mail for a label folder; none when neither is known.
[[nodiscard]] std::optional<SyncFolder> ondemand_target(const std::vector<SyncFolder>& folders,
                                                        const std::string& mailbox_id);

// Whether the mailbox's history is still to be fetched, as its stored cursor says: until a
// backfill held all of its window. One no pass has looked at yet (refused from the start, say)
// holds none of it. A cursor that can't be read counts as pending; a folder gone from the store
// has nothing to fetch.
[[nodiscard]] bool backfill_pending(MailStore& store, const std::string& mailbox_id);

// The sync context of a pass: the account context with a fresh classifier snapshot.
[[nodiscard]] SyncContext make_sync_context(const AccountContext& context, const AccountTaskHooks& hooks);

// Takes every queued request in order, then prefetches bodies. A cancelled
// backfill clears its flag and ends the backfill without failing the phase. A
// folder the server refuses costs only its request; a refused folder waiting
// out its delay is synced only when the user opened it.
boost::asio::awaitable<SyncResult<void>> run_ondemand_phase(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                           AccountWork work, const AccountTaskServices& services);

// Backfills the history window of every direct folder, newest first, in
// batches; the account is announced idle once at the end (also when stopped).
// A folder the server refuses is passed over (and waits its delay); one still
// waiting from an earlier refusal is not asked.
boost::asio::awaitable<SyncResult<void>> run_backfill(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                     const AccountContext& context, const AccountTaskHooks& hooks);

}  // namespace tevra
