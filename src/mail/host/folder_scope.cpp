#include "mail/host/folder_scope.h"

#include <set>

#include "mail/host/account_requests_host.h"
#include "mail/host/backfill_figure.h"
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
  if (!context.folder_faults) return error;
  if (const auto* broken = std::get_if<SyncErrorImap>(&error)) {
    folder_broke_session(context, folder, *broken, delays, shown);
    return error;
  }
  const auto* refused = std::get_if<SyncErrorFolder>(&error);
  if (!refused) return error;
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

void folder_broke_session(const AccountContext& context, const SyncFolder& folder, const SyncErrorImap& error,
                          const FolderRetryDelays& delays, FolderShown* shown) {
  if (!context.folder_faults) return;
  if (context.stop_flag && context.stop_flag->load()) return;
  FolderFault fault;
  fault.path = folder.path;
  fault.command = error.command.empty() ? "sync" : error.command;
  fault.words = error.text.starts_with("imap:") ? error.text.substr(5) : error.text;
  const auto kept = note_folder_broke_session(*context.folder_faults, folder.mailbox_id, std::move(fault), now_ms(),
                                              delays);
  if (!kept) return;
  log_line("mail", folder_fault_line(context.account_id, *kept));
  if (shown) *shown = FolderShown::changed;
}

bool forget_unlisted_folders(const AccountContext& context, const std::vector<SyncFolder>& listed) {
  if (!context.folder_faults) return false;
  std::set<std::string> ids;
  for (const SyncFolder& f : listed) ids.insert(f.mailbox_id);
  return forget_unlisted_folders(*context.folder_faults, ids);
}

bool folder_refused_other_than_status(const AccountContext& context, const std::string& mailbox_id) {
  if (!context.folder_faults) return false;
  const auto command = folder_fault_command(*context.folder_faults, mailbox_id);
  return command && *command != "STATUS";
}

std::function<void(const SyncFolder&)> folder_worked_notice(const AccountContext& context) {
  return [context](const SyncFolder& folder) {
    if (folder_worked(context, folder) == FolderShown::changed) announce_folders_changed(context);
  };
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
  announce_account_state(context, SyncState::idle, false);
}

}  // namespace tevra
