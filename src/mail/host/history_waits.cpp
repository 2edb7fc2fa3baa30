#include "mail/host/history_waits.h"

#include "mail/actor/running_account.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/backfill_figure.h"

namespace tevra {

void show_backfill_waits(MailHostState& host, std::vector<AccountView>& views) {
  for (AccountView& view : views) {
    auto account = host_running_account(host, view.id);
    if (!account || !(*account)->context) continue;
    view.backfill_waits_on = backfill_waits_on(*(*account)->context->backfill->lock_ignoring_poison());
  }
}

}  // namespace tevra
