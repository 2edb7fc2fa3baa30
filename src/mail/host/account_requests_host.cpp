#include "mail/host/account_requests_host.h"

#include "mail/actor/running_account.h"
#include "mail/host/backfill_figure.h"
#include "mail/host/backfill_kept.h"
#include "mail/host/mail_host.h"
#include "util/log.h"

namespace tevra {

namespace {

class HostAccountRequests final : public AccountRequests {
 public:
  explicit HostAccountRequests(std::weak_ptr<MailHostState> host) : host_(std::move(host)) {}

  bool replace_visible_bodies(std::string_view account_id, const std::vector<std::int64_t>& message_ids) override {
    auto account = find(account_id);
    if (!account) return false;
    replace_visible_prefetch(*account, message_ids);
    return true;
  }

  // Requests and cancels reach the entry under the registry's lock: an account task starting
  // meanwhile takes them over with the rest, instead of leaving them with the task it replaces.
  bool queue_ondemand_sync(std::string_view account_id, const std::optional<std::string>& mailbox_id) override {
    auto registry = running_registry();
    MailStoreHandle store;
    if (!registry || !with_running_account(*registry, account_id, [&](RunningAccount& account) {
          // The user opens the folder: one the server refused is synced at once, not after its delay.
          if (mailbox_id && account.context && account.context->folder_faults)
            open_folder_now(*account.context->folder_faults, *mailbox_id);
          (void)tevra::queue_ondemand_sync(account, mailbox_id);
          if (account.context) store = account.context->store;
        }))
      return false;
    // The history asked for is owed until a run ends it: kept, so a program started again before then
    // takes it up by itself. Outside the registry's lock, as it writes; a write that fails costs only
    // that (the request itself is queued), so it is told in one line.
    if (!mailbox_id && store)
      if (auto kept = keep_backfill_wanted(*store, account_id); !kept)
        log_line("mail", "account " + std::string(account_id) +
                             ": the history asked for could not be kept: " + kept.error().text());
    return true;
  }

  bool cancel_backfill(std::string_view account_id) override {
    auto registry = running_registry();
    std::shared_ptr<AccountContext> context;
    bool dropped = false;
    if (!registry || !with_running_account(*registry, account_id, [&](RunningAccount& account) {
          dropped = tevra::cancel_backfill(account);
          context = account.context;
        }))
      return false;
    // Outside the registry's lock: it may write the account's row.
    if (context) backfill_stopped(*context, dropped);
    return true;
  }

 private:
  std::shared_ptr<RunningAccount> find(std::string_view account_id) {
    auto state = host_.lock();
    if (!state) return nullptr;
    auto account = host_running_account(*state, account_id);
    return account ? *account : nullptr;
  }

  std::shared_ptr<AccountRegistry> running_registry() {
    auto state = host_.lock();
    if (!state) return nullptr;
    auto slot = state->engine.lock_ignoring_poison();
    MailHost* host = as_mail_host(*slot);
    return host ? host->registry : nullptr;
  }

  std::weak_ptr<MailHostState> host_;
};

}  // namespace

Result<std::shared_ptr<RunningAccount>> host_running_account(MailHostState& state, std::string_view account_id) {
  std::shared_ptr<AccountRegistry> registry;
  {
    auto slot = state.engine.lock_ignoring_poison();
    if (MailHost* host = as_mail_host(*slot)) registry = host->registry;
  }
  if (!registry) return fail(kAccountNotRunning);
  return running_account(*registry, account_id);
}

void wake_accounts_at(MailHostState& state, std::int64_t due_ms) {
  std::shared_ptr<AccountRegistry> registry;
  {
    auto slot = state.engine.lock_ignoring_poison();
    if (MailHost* host = as_mail_host(*slot)) registry = host->registry;
  }
  if (!registry) return;
  auto running = registry->running.lock_ignoring_poison();
  for (auto& [id, account] : *running)
    if (account) note_work_due(*account, due_ms);
}

std::shared_ptr<AccountRequests> make_host_account_requests(std::weak_ptr<MailHostState> host) {
  return std::make_shared<HostAccountRequests>(std::move(host));
}

std::shared_ptr<FolderGate> host_folder_gate(MailHostState& host, std::string_view account_id) {
  auto account = host_running_account(host, account_id);
  if (!account || !(*account)->context) return nullptr;
  return (*account)->context->folder_gate;
}

}  // namespace tevra
