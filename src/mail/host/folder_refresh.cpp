#include "mail/host/folder_refresh.h"

#include "mail/host/account_task_folders.h"
#include "mail/host/folder_gate.h"

namespace tevra {

boost::asio::awaitable<Result<ListedFolders>> refresh_folders(ImapSession& session, const AccountContext& context) {
  auto listed = co_await list_folders(session);
  if (!listed) co_return fail(fmt_sync_error(SyncErrorImap{listed.error()}));
  const auto roled = assign_folder_roles(*listed);
  const bool gmail = use_gmail_labels(roled, session.caps.gmail_ext);
  auto folders = store_folder_list(*context.store, context.account_id, roled, gmail);
  if (!folders) co_return fail(folders.error().text());
  (void)forget_unlisted_folders(context, *folders);
  co_return ListedFolders{std::move(*folders), gmail};
}

}  // namespace tevra
