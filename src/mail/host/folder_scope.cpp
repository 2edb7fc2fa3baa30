#include "mail/host/folder_scope.h"

#include "mail/host/account_requests_host.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

bool folder_ready(const AccountContext& context, const SyncFolder& folder, std::int64_t now) {
  if (!context.folder_faults) return true;
  return folder_due(*context.folder_faults, folder.mailbox_id, now);
}

FolderShown folder_worked(const AccountContext& context, const SyncFolder& folder) {
  if (!context.folder_faults || !clear_folder_fault(*context.folder_faults, folder.mailbox_id)) return FolderShown::same;
  log_line("mail", "account " + context.account_id + ": folder " + folder.path + " works again");
  return FolderShown::changed;
}

std::optional<SyncError> folder_failed(const AccountContext& context, const SyncFolder& folder,
                                       const SyncError& error, const FolderRetryDelays& delays, FolderShown* shown) {
  const auto* refused = std::get_if<SyncErrorFolder>(&error);
  if (!refused || !context.folder_faults) return error;
  FolderFault fault;
  fault.path = folder.path;
  fault.command = refused->command;
  fault.words = refused->words;
  fault.refused = refused->refused;
  const auto before = folder_last_error(*context.folder_faults, folder.mailbox_id);
  const FolderFault kept = note_folder_refused(*context.folder_faults, folder.mailbox_id, std::move(fault), now_ms(),
                                               delays);
  log_line("mail", folder_fault_line(context.account_id, kept));
  if (shown && before != folder_last_error(*context.folder_faults, folder.mailbox_id)) *shown = FolderShown::changed;
  return std::nullopt;
}

namespace {

std::shared_ptr<FolderFaults> running_faults(MailHostState& host, std::string_view account_id) {
  auto account = host_running_account(host, account_id);
  if (!account || !(*account)->context) return nullptr;
  return (*account)->context->folder_faults;
}

}  // namespace

void show_folder_faults(MailHostState& host, std::string_view account_id, std::vector<MailboxView>& views) {
  auto faults = running_faults(host, account_id);
  if (!faults) return;
  for (MailboxView& view : views) view.last_error = folder_last_error(*faults, view.id);
}

void show_history_gaps(MailHostState& host, std::vector<AccountView>& views) {
  for (AccountView& view : views) {
    if (!view.history_held) continue;
    if (auto faults = running_faults(host, view.id); faults && any_folder_fault(*faults)) view.history_held = false;
  }
}

void announce_folders_changed(const AccountContext& context) {
  if (context.events) context.events->send(SyncStatusEvent{context.account_id, "idle", std::nullopt});
}

}  // namespace tevra
