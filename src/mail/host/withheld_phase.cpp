// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mail/host/withheld_phase.h"

#include "mail/host/ondemand.h"
#include "mail/sync/withheld.h"
#include "mail/sync/withheld_store.h"
#include "util/time.h"

namespace tevra {

std::vector<SyncFolder> withheld_due(const std::vector<SyncFolder>& folders, const std::set<std::string>& holding,
                                     const std::map<std::string, std::int64_t>& tried, std::int64_t now) {
  std::vector<SyncFolder> out;
  for (const SyncFolder& f : folders) {
    if (!f.direct || !holding.contains(f.mailbox_id)) continue;
    auto it = tried.find(f.mailbox_id);
    if (it == tried.end() || now - it->second >= kWithheldRetryMs) out.push_back(f);
  }
  return out;
}

boost::asio::awaitable<Result<void>> withheld_pass(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                   std::map<std::string, std::int64_t>& tried,
                                                   const AccountContext& context, const AccountTaskServices& services,
                                                   FolderShown& shown) {
  if (!context.store) co_return Result<void>{};
  auto holding = mailboxes_with_withheld(*context.store, context.account_id);
  if (!holding) co_return fail(holding.error().text());
  if (holding->empty()) co_return Result<void>{};
  const std::int64_t now = now_ms();
  for (const SyncFolder& f : withheld_due(folders, {holding->begin(), holding->end()}, tried, now)) {
    if (!folder_ready(context, f, now)) continue;
    tried[f.mailbox_id] = now;
    const SyncContext ctx = make_sync_context(context, services.hooks);
    auto r = co_await retry_withheld(session, ctx, folders, f);
    if (auto failed = settle_folder(context, f, r, services.options.folder_retry, &shown))
      co_return fail(fmt_sync_error(*failed));
  }
  co_return Result<void>{};
}

}  // namespace tevra
