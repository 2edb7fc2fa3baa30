#include "mail/host/folder_gate.h"

#include <algorithm>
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

bool folder_open_ready(const AccountContext& context, const std::string& mailbox_id, std::int64_t now) {
  if (!context.folder_faults) return true;
  return folder_open_due(*context.folder_faults, mailbox_id, now);
}

std::string folder_held_words(const AccountContext& context, const std::string& mailbox_id) {
  std::optional<std::string> words;
  if (context.folder_faults) words = folder_last_error(*context.folder_faults, mailbox_id);
  return "the folder can't be opened now" + (words ? ": " + *words : std::string());
}

bool folder_opened_now(const AccountContext& context, const std::string& mailbox_id) {
  return context.folder_faults && take_folder_opened(*context.folder_faults, mailbox_id);
}

FolderShown folder_worked(const AccountContext& context, const SyncFolder& folder, FolderWork work) {
  if (!context.folder_faults || !clear_folder_fault(*context.folder_faults, folder.mailbox_id, work))
    return FolderShown::same;
  log_line("mail", "account " + context.account_id + ": folder " + folder.path + " works again");
  return FolderShown::changed;
}

FolderShown folder_work_gone(const AccountContext& context, const SyncFolder& folder, FolderWork work) {
  if (!context.folder_faults) return FolderShown::same;
  const auto fault = folder_fault(*context.folder_faults, folder.mailbox_id);
  if (!fault || fault->work != work || !clear_folder_fault(*context.folder_faults, folder.mailbox_id, work))
    return FolderShown::same;
  log_line("mail", "account " + context.account_id + ": folder " + folder.path + ": its " + fault->command +
                       " fault goes, nothing is left for it to do");
  return FolderShown::changed;
}

namespace {

bool stopping(const AccountContext& context) { return context.stop_flag && context.stop_flag->load(); }

// The folder's work ended the session: the second such end sets it aside (told in one line).
void folder_broke_session(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                          FolderWork work, const SyncErrorImap& error, FolderShown* shown) {
  FolderFault fault;
  fault.path = path;
  fault.work = work;
  fault.command = error.command.empty() ? "sync" : error.command;
  fault.words = error.text.starts_with("imap:") ? error.text.substr(5) : error.text;
  const auto kept = note_folder_broke_session(*context.folder_faults, mailbox_id, std::move(fault), now_ms(),
                                              context.folder_retry);
  if (!kept) return;
  log_line("mail", folder_fault_line(context.account_id, *kept));
  if (shown) *shown = FolderShown::changed;
}

void folder_refused(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                    FolderWork work, const SyncErrorFolder& refused, FolderShown* shown) {
  FolderFault fault;
  fault.path = path;
  fault.work = work;
  fault.command = refused.command;
  fault.words = refused.words;
  fault.refused = refused.refused;
  const auto before = folder_last_error(*context.folder_faults, mailbox_id);
  const FolderFault kept =
      note_folder_refused(*context.folder_faults, mailbox_id, std::move(fault), now_ms(), context.folder_retry);
  log_line("mail", folder_fault_line(context.account_id, kept));
  if (shown && before != folder_last_error(*context.folder_faults, mailbox_id)) *shown = FolderShown::changed;
}

}  // namespace

std::optional<SyncError> folder_failed(const AccountContext& context, const SyncFolder& folder, FolderWork work,
                                       const SyncError& error, FolderShown* shown) {
  if (!context.folder_faults) return error;
  if (const auto* broken = std::get_if<SyncErrorImap>(&error)) {
    if (broken_by_folder(*broken) && !stopping(context))
      folder_broke_session(context, folder.mailbox_id, folder.path, work, *broken, shown);
    return error;
  }
  const auto* refused = std::get_if<SyncErrorFolder>(&error);
  if (!refused) return error;
  folder_refused(context, folder.mailbox_id, folder.path, work, *refused, shown);
  return std::nullopt;
}

void folder_open_failed(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                        const imap::ImapError& error) {
  if (!context.folder_faults) return;
  const SyncError failed = folder_command_error("SELECT", error);
  if (const auto* refused = std::get_if<SyncErrorFolder>(&failed)) {
    folder_refused(context, mailbox_id, path, FolderWork::sync, *refused, nullptr);
    return;
  }
  const auto& broken = std::get<SyncErrorImap>(failed);
  if (broken_by_folder(broken) && !stopping(context))
    folder_broke_session(context, mailbox_id, path, FolderWork::sync, broken, nullptr);
}

std::optional<FaultRetry> fault_retry(const AccountContext& context, const std::string& mailbox_id, std::int64_t now) {
  if (!context.folder_faults) return std::nullopt;
  const auto fault = folder_fault(*context.folder_faults, mailbox_id);
  if (!fault || now < fault->next_try_ms) return std::nullopt;
  switch (fault->work) {
    case FolderWork::status: return FaultRetry::status;
    case FolderWork::sync: return FaultRetry::sync;
    // A refusal the backfill met ends with a whole sync as well; a break waits for the backfill.
    case FolderWork::backfill: return fault->broke ? std::nullopt : std::optional(FaultRetry::sync);
    case FolderWork::withheld: return std::nullopt;
  }
  return std::nullopt;
}

bool folder_faulted(const AccountContext& context, const std::string& mailbox_id) {
  return context.folder_faults && folder_fault(*context.folder_faults, mailbox_id).has_value();
}

bool forget_unlisted_folders(const AccountContext& context, const std::vector<SyncFolder>& listed) {
  if (!context.folder_faults) return false;
  std::set<std::string> ids;
  for (const SyncFolder& f : listed) ids.insert(f.mailbox_id);
  return forget_unlisted_folders(*context.folder_faults, ids);
}

bool faults_all_due(const AccountContext& context, std::int64_t now) {
  if (!context.folder_faults) return true;
  auto book = context.folder_faults->lock_ignoring_poison();
  for (const auto& [id, fault] : book->faults)
    if (now < fault.next_try_ms) return false;
  return true;
}

bool history_faults(const AccountContext& context) {
  if (!context.folder_faults) return false;
  // Whatever fault held a folder the backfill passed over (a STATUS poll's too), its history waits.
  std::vector<std::string> passed_over;
  if (context.backfill) passed_over = context.backfill->lock_ignoring_poison()->held;
  auto book = context.folder_faults->lock_ignoring_poison();
  for (const auto& [id, fault] : book->faults)
    if (fault.work == FolderWork::sync || fault.work == FolderWork::backfill ||
        std::find(passed_over.begin(), passed_over.end(), id) != passed_over.end())
      return true;
  return false;
}

WatchGate watch_gate(const AccountContext& context, std::shared_ptr<std::atomic<bool>> aborted) {
  WatchGate gate;
  gate.due = [context](const SyncFolder& folder) { return folder_ready(context, folder, now_ms()); };
  gate.settle = [context, aborted](const SyncFolder& folder, const std::optional<SyncError>& error) {
    if (!error) {
      if (folder_worked(context, folder, FolderWork::sync) == FolderShown::changed) announce_folders_changed(context);
      return true;
    }
    // Closed under it by the account's own session ending: nothing the folder did.
    if (aborted && aborted->load()) return false;
    FolderShown shown = FolderShown::same;
    const bool goes_on = !folder_failed(context, folder, FolderWork::sync, *error, &shown);
    if (shown == FolderShown::changed) announce_folders_changed(context);
    return goes_on;
  };
  return gate;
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
    auto account = host_running_account(host, view.id);
    if (account && (*account)->context && history_faults(*(*account)->context)) view.history_held = false;
  }
}

void announce_folders_changed(const AccountContext& context) {
  announce_account_state(context, SyncState::idle, false);
}

}  // namespace tevra
