#include "mail/host/status_phase.h"

#include <algorithm>
#include <set>

#include "mail/host/folder_refresh.h"
#include "mail/host/ondemand.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/sync_one.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

std::vector<SyncFolder> status_due(const std::vector<SyncFolder>& folders, const std::optional<std::string>& watched_id,
                                   const std::map<std::string, std::int64_t>& polled, std::int64_t now,
                                   bool watcher_down, const StatusPace& pace) {
  std::vector<SyncFolder> out;
  for (const SyncFolder& f : folders) {
    const bool watched = watched_id && f.mailbox_id == *watched_id;
    if (!f.direct || (watched && !watcher_down)) continue;
    auto it = polled.find(f.mailbox_id);
    const std::chrono::milliseconds rest = f.live || watched ? pace.live : pace.other;
    if (it == polled.end() || now - it->second >= rest.count())
      out.push_back(f);
  }
  return out;
}

bool polled_by_sync(const SyncFolder& folder, const std::optional<std::string>& watched_id,
                    const std::string& selected_path) {
  return (watched_id && folder.mailbox_id == *watched_id) || (!selected_path.empty() && folder.path == selected_path);
}

bool status_unchanged(const MailboxCursor& cursor, const MailboxStatus& status, std::int64_t count) {
  const std::optional<std::int64_t> validity =
      status.uid_validity ? std::optional<std::int64_t>(*status.uid_validity) : std::nullopt;
  if (cursor.uidvalidity != validity) return false;
  if (!status.highest_modseq || !cursor.highestmodseq ||
      static_cast<std::int64_t>(*status.highest_modseq) != *cursor.highestmodseq)
    return false;
  if (status.uid_next && (!cursor.uidnext || *cursor.uidnext != static_cast<std::int64_t>(*status.uid_next)))
    return false;
  // A count the answer leaves out is no sign of change.
  return !status.messages || static_cast<std::int64_t>(*status.messages) == count;
}

std::vector<StatusTurn> status_round(const std::vector<SyncFolder>& folders,
                                     const std::optional<std::string>& watched_id,
                                     const std::map<std::string, std::int64_t>& polled,
                                     const std::string& selected_path, const AccountContext& context,
                                     std::int64_t now, bool watcher_down, const StatusPace& pace) {
  const std::vector<SyncFolder> due = status_due(folders, watched_id, polled, now, watcher_down, pace);
  std::vector<StatusTurn> round;
  for (const SyncFolder& f : folders) {
    if (!f.direct) continue;
    // A STATUS fault ends only with a STATUS answer; any other is tried by syncing the folder whole.
    if (const auto retry = fault_retry(context, f.mailbox_id, now)) {
      round.push_back({f, *retry == FaultRetry::status ? StatusAsk::poll : StatusAsk::sync});
      continue;
    }
    const bool poll_due =
        std::any_of(due.begin(), due.end(), [&](const SyncFolder& d) { return d.mailbox_id == f.mailbox_id; });
    if (!poll_due || !folder_ready(context, f, now)) continue;
    round.push_back({f, polled_by_sync(f, watched_id, selected_path) ? StatusAsk::sync : StatusAsk::poll});
  }
  return round;
}

namespace {

StoreResult<std::int64_t> stored_count(MailStore& store, const std::string& mailbox_id) {
  auto conn = store.write();
  auto st = conn->cached("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = ?1 AND uid > 0");
  if (!st) return std::unexpected(MailStoreError(st.error()));
  st->bind(1, mailbox_id);
  auto row = st->step();
  if (!row) return std::unexpected(MailStoreError(row.error()));
  return *row ? st->int64(0) : 0;
}

// Whether the STATUS answer shows something the stored folder lacks.
Result<bool> status_shows_change(const AccountContext& context, const SyncFolder& folder, const MailboxStatus& status) {
  auto cursor = load_mailbox_cursor(*context.store, folder.mailbox_id);
  if (!cursor) return fail(cursor.error().text());
  if (!*cursor) return true;
  auto count = stored_count(*context.store, folder.mailbox_id);
  if (!count) return fail(count.error().text());
  return !status_unchanged(**cursor, status, *count);
}

// One folder's turn: true when its work went well, false when the server refused it.
asio::awaitable<Result<bool>> status_turn(ImapSession& session, const std::vector<SyncFolder>& folders,
                                          const StatusTurn& turn, const AccountContext& context,
                                          const AccountTaskServices& services, FolderShown& shown) {
  const SyncFolder& f = turn.folder;
  if (turn.ask == StatusAsk::poll) {
    // Named: g++ 12 destroys a temporary inside a co_await twice.
    const FolderRef folder_ref{f.mailbox_id, f.path};
    auto status = co_await folder_status(session, folder_ref);
    const SyncResult<void> asked =
        status ? SyncResult<void>{} : std::unexpected(folder_shut_error("STATUS", status.error()));
    if (auto failed = settle_folder(context, f, FolderWork::status, asked, &shown))
      co_return fail(fmt_sync_error(*failed));
    if (!status) co_return false;
    auto changed = status_shows_change(context, f, *status);
    if (!changed) co_return fail(changed.error());
    if (!*changed) co_return true;
  }
  const SyncContext ctx = make_sync_context(context, services.hooks);
  auto synced = co_await sync_one_mailbox(ctx, session, folders, f);
  if (auto failed = settle_folder(context, f, FolderWork::sync, synced, &shown))
    co_return fail(fmt_sync_error(*failed));
  co_return synced.has_value();
}

}  // namespace

asio::awaitable<Result<void>> status_phase(ImapSession& session, std::vector<SyncFolder>& folders,
                                           const std::optional<std::string>& watched_id, bool watcher_down,
                                           std::map<std::string, std::int64_t>& polled, const AccountContext& context,
                                           const AccountTaskServices& services, FolderShown& shown) {
  const std::int64_t now = now_ms();
  bool relist = false;
  for (const StatusTurn& turn : status_round(folders, watched_id, polled, session.selected, context, now,
                                             watcher_down, services.options.status_pace)) {
    const std::string& id = turn.folder.mailbox_id;
    const bool faulted = folder_faulted(context, id);
    polled[id] = now;
    auto worked = co_await status_turn(session, folders, turn, context, services, shown);
    if (!worked) co_return fail(worked.error());
    if (*worked) continue;
    polled.erase(id);  // due again once its delay has passed, not at the next poll
    relist = relist || faulted;
  }
  // Refused again: the folder may be gone from the server. One list answers for the whole round.
  if (!relist) co_return Result<void>{};
  auto fresh = co_await refresh_folders(session, context);
  if (!fresh) co_return fail(fresh.error());
  std::set<std::string> listed;
  for (const SyncFolder& f : fresh->folders) listed.insert(f.mailbox_id);
  for (const SyncFolder& f : folders) {
    if (listed.contains(f.mailbox_id)) continue;
    log_line("mail", "account " + context.account_id + ": folder " + f.path + " is gone from the server");
    shown = FolderShown::changed;
  }
  folders = std::move(fresh->folders);
  co_return Result<void>{};
}

}  // namespace tevra
