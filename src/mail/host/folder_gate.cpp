#include "mail/host/folder_gate.h"

#include <algorithm>
#include <set>

#include "mail/host/account_requests_host.h"
#include "mail/host/backfill_figure.h"
#include "mail/store/kv.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

bool folder_ready(const AccountContext& context, const SyncFolder& folder, std::int64_t now) {
  if (!context.folder_faults) return true;
  return folder_due(*context.folder_faults, folder.mailbox_id, now);
}

bool folder_user_opened(const AccountContext& context, const std::string& mailbox_id) {
  return context.folder_faults && context.folder_faults->lock_ignoring_poison()->opened.contains(mailbox_id);
}

void folder_open_spent(const AccountContext& context, const std::string& mailbox_id) {
  if (context.folder_faults) (void)take_folder_opened(*context.folder_faults, mailbox_id);
}

std::string folder_held_words(const AccountContext& context, const std::string& mailbox_id) {
  std::optional<std::string> words;
  if (context.folder_faults) words = folder_last_error(*context.folder_faults, mailbox_id);
  return "the folder can't be opened now" + (words ? ": " + *words : std::string());
}

FolderShown folder_worked(const AccountContext& context, const SyncFolder& folder, FolderWork work) {
  if (!context.folder_faults) return FolderShown::same;
  const bool cleared = clear_folder_fault(*context.folder_faults, folder.mailbox_id, work);
  keep_folder_faults(context);
  if (!cleared) return FolderShown::same;
  const std::string what = folder_step(work) ? ": its " + std::string(folder_work_name(work)) + " works again"
                                              : " works again";
  log_line("mail", "account " + context.account_id + ": folder " + folder.path + what);
  if (context.folder_news) context.folder_news->store(true);
  return FolderShown::changed;
}

FolderShown folder_work_gone(const AccountContext& context, const SyncFolder& folder, FolderWork work) {
  if (!context.folder_faults) return FolderShown::same;
  const auto fault = folder_fault(*context.folder_faults, folder.mailbox_id);
  if (!fault || fault->work != work || !clear_folder_fault(*context.folder_faults, folder.mailbox_id, work))
    return FolderShown::same;
  keep_folder_faults(context);
  log_line("mail", "account " + context.account_id + ": folder " + folder.path + ": its " + fault->command +
                       " fault goes, nothing is left for it to do");
  if (context.folder_news) context.folder_news->store(true);
  return FolderShown::changed;
}

namespace {

bool stopping(const AccountContext& context) { return context.stop_flag && context.stop_flag->load(); }

void tell_news(const AccountContext& context) {
  if (context.folder_news) context.folder_news->store(true);
}

// The folder's work ended the session: the second such end sets it aside (told in one line).
void folder_broke_session(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                          FolderWork work, const FolderFailure& failure) {
  FolderFault fault;
  fault.path = path;
  fault.work = work;
  fault.command = failure.command.empty() ? "sync" : failure.command;
  fault.words = failure.words;
  fault.silent = failure.kind == imap::ImapError::Kind::io;
  const std::string command = fault.command;
  const auto kept = note_folder_broke_session(*context.folder_faults, mailbox_id, std::move(fault), now_ms(),
                                              context.folder_retry);
  keep_folder_faults(context);
  if (!kept) {
    log_line("mail", "account " + context.account_id + ": folder " + path + ": " + command + " ended the session (" +
                         failure.words + "); the account goes on with a new one");
    return;
  }
  log_line("mail", folder_fault_line(context.account_id, *kept));
  tell_news(context);
}

void folder_refused(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                    FolderWork work, const FolderFailure& failure) {
  FolderFault fault;
  fault.path = path;
  fault.work = work;
  fault.command = failure.command;
  fault.words = failure.words;
  fault.refused = failure.kind == imap::ImapError::Kind::no;
  const auto before = folder_last_error(*context.folder_faults, mailbox_id);
  const FolderFault kept =
      note_folder_refused(*context.folder_faults, mailbox_id, std::move(fault), now_ms(), context.folder_retry);
  keep_folder_faults(context);
  log_line("mail", folder_fault_line(context.account_id, kept));
  if (before != folder_last_error(*context.folder_faults, mailbox_id)) tell_news(context);
}

// Whether a fault holds back work that needs only that the folder opens: a fault of the open
// itself, or a break of anything but a STATUS poll (which opens nothing).
bool holds_open_work(const FolderFault& fault) {
  if (fault.command == "SELECT" || fault.command == "EXAMINE") return true;
  return fault.broke && fault.work != FolderWork::status;
}

std::string mailbox_key(const AccountContext& context, const FolderRef& folder) {
  return folder.mailbox_id.empty() ? mailbox_id_of(context.account_id, folder.path) : folder.mailbox_id;
}

class AccountFolderGate final : public FolderGate {
 public:
  explicit AccountFolderGate(AccountContext context) : context_(std::move(context)) {}

  std::optional<std::string> held(const FolderRef& folder, FolderWork work) override {
    if (!context_.folder_faults) return std::nullopt;
    const std::string id = mailbox_key(context_, folder);
    // A step is asked inside a pass the folder's own fault let in: only the step's fault holds it.
    if (folder_step(work)) return step_held(id, work);
    const auto fault = folder_fault(*context_.folder_faults, id);
    if (!fault || now_ms() >= fault->next_try_ms) return std::nullopt;
    if (holds_only_its_work(*fault)) return work == fault->work ? std::optional(folder_held_words(context_, id)) : std::nullopt;
    // The user opened the folder: the sync that asks for runs once, whatever the delay.
    if (work == FolderWork::sync && take_folder_opened(*context_.folder_faults, id)) return std::nullopt;
    if (!folder_upkeep(work) && !holds_open_work(*fault)) return std::nullopt;
    return folder_held_words(context_, id);
  }

  void worked(const FolderRef& folder, FolderWork work) override {
    SyncFolder f;
    f.mailbox_id = mailbox_key(context_, folder);
    f.path = folder.path;
    (void)folder_worked(context_, f, work);
  }

  void failed(const FolderRef& folder, FolderWork work, const FolderFailure& failure) override {
    // A session cut by a stop ended for the user's sake, not for anything the folder did.
    if (!context_.folder_faults || stopping(context_) || failure.blame == FolderBlame::network) return;
    const std::string id = mailbox_key(context_, folder);
    if (failure.blame == FolderBlame::broke) folder_broke_session(context_, id, folder.path, work, failure);
    else folder_refused(context_, id, folder.path, work, failure);
  }

 private:
  std::optional<std::string> step_held(const std::string& id, FolderWork step) {
    const auto fault = step_fault(*context_.folder_faults, id, step);
    if (!fault || now_ms() >= fault->next_try_ms) return std::nullopt;
    return step_last_error(*context_.folder_faults, id, step);
  }

  AccountContext context_;
};

}  // namespace

void keep_folder_faults(const AccountContext& context) {
  if (!context.folder_faults || !context.store || !context.faults_kept) return;
  // A book with nothing in it is kept as no row at all.
  const bool empty = [&] {
    auto book = context.folder_faults->lock_ignoring_poison();
    return book->faults.empty() && book->steps.empty() && book->broke_once.empty();
  }();
  const std::string text = empty ? std::string() : folder_faults_text(*context.folder_faults);
  auto kept = context.faults_kept->lock_ignoring_poison();
  if (*kept == text) return;
  const std::string key = std::string(kv_keys::kFolderFaults) + context.account_id;
  auto written = empty ? kv_delete(*context.store, key) : kv_put(*context.store, key, text);
  if (!written) {
    log_line("mail", "account " + context.account_id + ": the folders' faults could not be kept: " +
                         written.error().text());
    return;
  }
  *kept = text;
}

bool restore_kept_folder_faults(const AccountContext& context) {
  if (!context.folder_faults || !context.store) return false;
  const std::string key = std::string(kv_keys::kFolderFaults) + context.account_id;
  auto text = kv_get(*context.store, key);
  if (!text || !*text) return false;
  if (restore_folder_faults(*context.folder_faults, **text)) {
    if (context.faults_kept) *context.faults_kept->lock_ignoring_poison() = **text;
    return true;
  }
  log_line("mail", "account " + context.account_id + ": the folders' kept faults could not be read; forgotten");
  (void)kv_delete(*context.store, key);
  return false;
}

void folder_body_work_aside(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                            std::string words, bool silent, std::int64_t delay_ms) {
  if (!context.folder_faults || stopping(context)) return;
  FolderFault fault;
  fault.path = path;
  fault.work = FolderWork::body;
  fault.command = "UID FETCH";
  fault.words = std::move(words);
  fault.silent = silent;
  const auto kept = note_folder_work_aside(*context.folder_faults, mailbox_id, std::move(fault), now_ms(), delay_ms);
  if (!kept) return;
  keep_folder_faults(context);
  log_line("mail", "account " + context.account_id + ": folder " + path + ": the bodies of " +
                       std::to_string(kFolderBodyEndsInARow) + " or more of its messages in a row ended the session (" +
                       kept->words + "); its bodies are asked for again in " +
                       std::to_string((kept->delay_ms + 999) / 1000) + " s, the account goes on");
  tell_news(context);
}

std::shared_ptr<FolderGate> make_folder_gate(const AccountContext& context) {
  return std::make_shared<AccountFolderGate>(context);
}

FolderShown take_folder_news(const AccountContext& context) {
  return context.folder_news && context.folder_news->exchange(false) ? FolderShown::changed : FolderShown::same;
}

std::optional<SyncError> folder_failed(const AccountContext& context, const SyncError& error, FolderShown* shown) {
  if (shown && take_folder_news(context) == FolderShown::changed) *shown = FolderShown::changed;
  // A refusal, or a hold, leaves the connection working: the driver goes on with its next folder.
  if (std::holds_alternative<SyncErrorFolder>(error)) return std::nullopt;
  return error;
}

std::optional<FaultRetry> fault_retry(const AccountContext& context, const std::string& mailbox_id, std::int64_t now) {
  if (!context.folder_faults) return std::nullopt;
  const auto fault = folder_fault(*context.folder_faults, mailbox_id);
  // A step waiting out its own fault is tried once its delay has passed, by a whole sync of the
  // folder (which runs it), even when nothing else brings the folder's next pass.
  if (!fault) {
    for (const FolderWork step : {FolderWork::listing, FolderWork::flags}) {
      const auto waiting = step_fault(*context.folder_faults, mailbox_id, step);
      if (waiting && now >= waiting->next_try_ms) return FaultRetry::sync;
    }
    return std::nullopt;
  }
  if (now < fault->next_try_ms) return std::nullopt;
  switch (fault->work) {
    case FolderWork::status: return FaultRetry::status;
    case FolderWork::sync: return FaultRetry::sync;
    // A refusal the backfill met ends with a whole sync as well; a break waits for the backfill.
    case FolderWork::backfill: return fault->broke ? std::nullopt : std::optional(FaultRetry::sync);
    // Kept as steps' faults, never as the folder's; tried as above.
    case FolderWork::flags:
    case FolderWork::listing: return FaultRetry::sync;
    // The withheld retry, and the works on the user's messages, try again by themselves.
    case FolderWork::withheld:
    case FolderWork::action:
    case FolderWork::body:
    case FolderWork::sent_copy:
    case FolderWork::draft_copy:
    case FolderWork::search: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> folders_held_for(const AccountContext& context, FolderWork work) {
  std::vector<std::string> out;
  if (!context.folder_faults) return out;
  const std::int64_t now = now_ms();
  auto book = context.folder_faults->lock_ignoring_poison();
  for (const auto& [id, fault] : book->faults) {
    if (now >= fault.next_try_ms) continue;
    if (holds_only_its_work(fault) ? work == fault.work : folder_upkeep(work) || holds_open_work(fault))
      out.push_back(id);
  }
  return out;
}

bool folder_faulted(const AccountContext& context, const std::string& mailbox_id) {
  return folder_fault_work(context, mailbox_id).has_value();
}

std::optional<FolderWork> folder_fault_work(const AccountContext& context, const std::string& mailbox_id) {
  if (!context.folder_faults) return std::nullopt;
  const auto fault = folder_fault(*context.folder_faults, mailbox_id);
  return fault ? std::optional(fault->work) : std::nullopt;
}

bool forget_unlisted_folders(const AccountContext& context, const std::vector<SyncFolder>& listed) {
  if (!context.folder_faults) return false;
  std::set<std::string> ids;
  for (const SyncFolder& f : listed) ids.insert(f.mailbox_id);
  const bool forgot = forget_unlisted_folders(*context.folder_faults, ids);
  keep_folder_faults(context);
  return forgot;
}

bool faults_all_due(const AccountContext& context, std::int64_t now) {
  if (!context.folder_faults) return true;
  auto book = context.folder_faults->lock_ignoring_poison();
  for (const auto& [id, fault] : book->faults)
    if (now < fault.next_try_ms && !holds_only_its_work(fault)) return false;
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
    const bool goes_on = !folder_failed(context, *error, &shown);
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
  for (MailboxView& view : views) {
    view.last_error = folder_last_error(*faults, view.id);
    view.try_pending = folder_try_pending(*faults, view.id);
  }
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
