#include "mail/host/flag_recheck_phase.h"

#include <algorithm>

#include "mail/host/ondemand.h"
#include "mail/sync/sync_one.h"
#include "util/time.h"

namespace tevra {

std::vector<SyncFolder> flag_rechecks_due(const std::vector<SyncFolder>& folders,
                                          const std::map<std::string, FlagRecheck>& records, std::int64_t now,
                                          std::int64_t every) {
  std::vector<std::pair<std::int64_t, const SyncFolder*>> due;
  for (const SyncFolder& f : folders) {
    if (!f.direct) continue;
    auto it = records.find(f.mailbox_id);
    if (it != records.end() && flag_recheck_due(it->second, now, every)) due.emplace_back(it->second.asked_ms, &f);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SyncFolder> out;
  for (const auto& [asked, f] : due) out.push_back(*f);
  return out;
}

boost::asio::awaitable<Result<void>> flag_recheck_pass(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                       const AccountContext& context,
                                                       const AccountTaskServices& services, FolderShown& shown) {
  if (!context.store) co_return Result<void>{};
  auto records = flag_rechecks_of(*context.store, context.account_id);
  if (!records) co_return fail(records.error().text());
  if (records->empty()) co_return Result<void>{};
  const std::int64_t now = now_ms();
  const std::int64_t every = services.options.flag_recheck.count();
  for (const SyncFolder& f : flag_rechecks_due(folders, *records, now, every)) {
    // A folder waiting out a fault's delay is left alone; its next pass asks them anyway.
    if (!folder_ready(context, f, now)) continue;
    auto readable = co_await probe_flag_recheck(session, *context.store, f, now, every);
    // Two commands that went well show nothing of the folder's others, so only a failure is told.
    if (!readable) {
      if (auto failed = folder_failed(context, readable.error(), &shown))
        co_return fail(fmt_sync_error(*failed));
      break;
    }
    if (*readable) {
      const SyncContext ctx = make_sync_context(context, services.hooks);
      auto r = co_await sync_one_mailbox(ctx, session, folders, f);
      if (auto failed = settle_folder(context, f, FolderWork::sync, r, &shown)) co_return fail(fmt_sync_error(*failed));
    }
    break;  // one folder a pass
  }
  co_return Result<void>{};
}

}  // namespace tevra
