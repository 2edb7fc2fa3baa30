#include "mail/host/withheld_phase.h"

#include <algorithm>
#include <optional>

#include "mail/host/ondemand.h"
#include "mail/sync/header_breaks.h"
#include "mail/sync/withheld.h"
#include "mail/sync/withheld_store.h"
#include "util/time.h"

namespace tevra {

std::vector<SyncFolder> withheld_due(const std::vector<SyncFolder>& folders, const std::set<std::string>& holding,
                                     const std::set<std::string>& walking,
                                     const std::map<std::string, std::int64_t>& tried, std::int64_t now) {
  std::vector<std::pair<std::optional<std::int64_t>, const SyncFolder*>> due;
  for (const SyncFolder& f : folders) {
    if (!f.direct || !holding.contains(f.mailbox_id)) continue;
    auto it = tried.find(f.mailbox_id);
    const std::optional<std::int64_t> at = it == tried.end() ? std::nullopt : std::optional(it->second);
    if (!at || walking.contains(f.mailbox_id) || now - *at >= kWithheldRetryMs) due.emplace_back(at, &f);
  }
  // A never-tried folder sorts first: nullopt is below every time.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SyncFolder> out;
  for (const auto& [at, f] : due) out.push_back(*f);
  return out;
}

boost::asio::awaitable<Result<void>> withheld_pass(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                   std::map<std::string, std::int64_t>& tried,
                                                   const AccountContext& context, const AccountTaskServices& services,
                                                   FolderShown& shown) {
  if (!context.store) co_return Result<void>{};
  auto holding = mailboxes_with_withheld(*context.store, context.account_id);
  if (!holding) co_return fail(holding.error().text());
  // A folder with nothing kept back any more has no retry left to fail: its retry's fault goes.
  for (const SyncFolder& f : folders)
    if (std::find(holding->begin(), holding->end(), f.mailbox_id) == holding->end() &&
        folder_work_gone(context, f, FolderWork::withheld) == FolderShown::changed)
      shown = FolderShown::changed;
  if (holding->empty()) co_return Result<void>{};
  // The messages whose own fetch ended a session are asked for in their own turn, not by the walk: a
  // folder that keeps back only those has nothing to walk.
  auto broken = account_header_breaks(*context.store, context.account_id);
  if (!broken) co_return fail(broken.error().text());
  std::set<std::string> walks{holding->begin(), holding->end()};
  for (const auto& [id, sets] : *broken) {
    if (!walks.contains(id)) continue;
    auto held = withheld_uid_count(*context.store, id);
    if (!held) co_return fail(held.error().text());
    if (*held <= uid_count(broken_uids(sets))) walks.erase(id);
  }
  std::set<std::string> walking;
  for (const std::string& id : walks) {
    auto next = load_withheld_resume(*context.store, id);
    if (!next) co_return fail(next.error().text());
    if (*next > 1) walking.insert(id);
  }
  const std::int64_t now = now_ms();
  for (const SyncFolder& f : withheld_due(folders, walks, walking, tried, now)) {
    if (!folder_ready(context, f, now)) continue;
    tried[f.mailbox_id] = now;
    const SyncContext ctx = make_sync_context(context, services.hooks);
    auto r = co_await retry_withheld(session, ctx, folders, f);
    if (auto failed = settle_folder(context, f, FolderWork::withheld, r, &shown)) co_return fail(fmt_sync_error(*failed));
    break;  // one piece a pass
  }
  co_return Result<void>{};
}

}  // namespace tevra
