#include "mail/host/imap_adapters.h"

#include <algorithm>

#include "mail/host/move_by_copy.h"
#include "mail/send/mime_build.h"

#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "net/imap/command.h"

namespace tevra {

namespace asio = boost::asio;

std::string imap_flag_list(std::uint32_t bits) {
  static constexpr const char* kNames[] = {"\\Seen", "\\Flagged", "\\Answered", "\\Draft", "\\Deleted"};
  std::string out = "(";
  for (std::uint32_t i = 0; i < 5; ++i) {
    if (!(bits & (1u << i))) continue;
    if (out.size() > 1) out += ' ';
    out += kNames[i];
  }
  return out + ")";
}

ImapStepOutcome outcome_of(const ImapCommandError& e) {
  return {e.kind == ImapCommandError::kRefused ? ImapStepOutcome::Kind::fail : ImapStepOutcome::Kind::retry, e.text};
}

asio::awaitable<std::expected<imap::CommandResult, ImapCommandError>> run_step_command(ImapSession& session,
                                                                                      imap::Command command) {
  auto r = co_await run_command(session, command);
  if (!r) co_return std::unexpected(imap_command_error(r.error()));
  co_return std::move(*r);
}

imap::Command uid_command(std::string_view verb, const std::string& set) {
  imap::Command c("UID");
  c.atom(verb).atom(set);
  return c;
}

namespace {

// One command of the step per bounded piece of the UID set.
void add_step_commands(std::vector<imap::Command>& commands, const ImapStepJob& job, const std::string& set) {
  using A = ImapStepJob::Action;
  switch (job.action) {
    case A::add_flags:
    case A::remove_flags: {
      auto c = uid_command("STORE", set);
      c.atom(job.action == A::add_flags ? "+FLAGS.SILENT" : "-FLAGS.SILENT").atom(imap_flag_list(job.bits));
      commands.push_back(std::move(c));
      break;
    }
    case A::copy_to:
      commands.push_back(uid_command("COPY", set));
      commands.back().astring(job.dest_path);
      break;
    case A::move_to:  // on a server with MOVE; without it, move_by_copy runs the step
      commands.push_back(uid_command("MOVE", set));
      commands.back().astring(job.dest_path);
      break;
  }
}

}  // namespace

asio::awaitable<ImapStepOutcome> imap_apply_step(ImapSession& session, ImapStepJob job,
                                                 std::optional<SelectedMailbox>* selected) {
  std::optional<SelectedMailbox> none;
  std::optional<SelectedMailbox>& current = selected ? *selected : none;
  if (moves_by_copy(session, job)) co_return co_await move_by_copy(session, std::move(job), current);
  // Steps of one block share the selection: no second SELECT of the folder just selected. The door
  // holds the step back, without a command, while its folder's open waits out a fault.
  const FolderOpen open = current && current->path == job.path ? FolderOpen::select_kept : FolderOpen::select;
  current.reset();
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{job.mailbox_id, job.path};
  auto visit = co_await enter_folder(session, folder_ref, FolderWork::action, open);
  // The door has told the folder's gate what its SELECT met; the step is tried again later.
  if (!visit) co_return ImapStepOutcome{ImapStepOutcome::Kind::retry, folder_shut_text(visit.error())};
  current = SelectedMailbox{job.path, visit->opened().uid_validity};
  if (job.uidvalidity && *job.uidvalidity != current->uidvalidity)
    co_return ImapStepOutcome{ImapStepOutcome::Kind::retry, "uidvalidity_changed"};
  std::vector<std::uint32_t> uids;
  for (auto u : job.uids)
    if (u >= 0 && u <= 4294967295LL) uids.push_back(static_cast<std::uint32_t>(u));
  if (uids.empty()) co_return ImapStepOutcome{};
  std::vector<imap::Command> commands;
  for (const std::string& set : uid_set_chunks(std::move(uids))) add_step_commands(commands, job, set);
  for (auto& c : commands) {
    auto r = co_await run_step_command(session, std::move(c));
    if (!r) {
      current.reset();  // the connection may be gone or in another state
      co_return outcome_of(r.error());
    }
  }
  co_return ImapStepOutcome{};
}

bool searchable_message_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (c >= 0x80 || c == '"' || c == '\\' || c == '\r' || c == '\n') return false;
  return true;
}

namespace {

// The UIDs a HEADER Message-ID search finds in the selected mailbox.
asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapCommandError>> search_message_id(
    ImapSession& session, const std::string& message_id) {
  imap::Command c("UID");
  c.atom("SEARCH").atom("HEADER").atom("Message-ID").astring(message_id);
  auto r = co_await uid_search(session, std::move(c));
  if (!r) co_return std::unexpected(imap_command_error(r.error()));
  std::erase(*r, 0u);
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapCommandError>> imap_append(
    ImapSession& session, FolderRef folder, FolderWork work, std::vector<std::string> flags, std::string message) {
  using Answer = std::optional<std::uint32_t>;
  auto visit = co_await enter_folder(session, folder, work, FolderOpen::none);
  if (!visit) {
    // The APPEND never left: the server holds nothing of it.
    ImapCommandError shut = folder_shut_command_error(visit.error());
    shut.unsent = !shut.held;
    co_return std::unexpected(std::move(shut));
  }
  const std::string path = folder.path;
  std::string list = "(";
  for (const auto& f : flags) {
    if (list.size() > 1) list += ' ';
    list += f;
  }
  list += ")";
  imap::Command c("APPEND");
  c.astring(path).atom(list).literal(message);
  auto r = co_await run_step_command(session, std::move(c));
  if (!r) co_return std::unexpected(r.error());
  const auto& code = r->completion.code;
  if (code && code->name == "APPENDUID" && code->args.size() >= 2 && code->args[1].kind == imap::Value::Kind::number &&
      code->args[1].number <= 4294967295ull)
    co_return Answer(static_cast<std::uint32_t>(code->args[1].number));
  // No APPENDUID: the copy is found by its Message-ID. An empty or odd one is never
  // searched for (an empty HEADER search would match every message).
  const auto message_id = send::header_message_id(message);
  if (!message_id || !searchable_message_id(*message_id)) co_return Answer{};
  auto opened = co_await enter_folder(session, folder, work);
  if (!opened) co_return std::unexpected(folder_shut_command_error(opened.error()));
  auto found = co_await search_message_id(session, *message_id);
  if (!found) co_return std::unexpected(found.error());
  if (found->empty()) co_return Answer{};
  co_return Answer(*std::max_element(found->begin(), found->end()));
}

asio::awaitable<std::expected<bool, ImapCommandError>> imap_find_by_message_id(ImapSession& session, FolderRef folder,
                                                                               FolderWork work, std::string message_id) {
  if (!searchable_message_id(message_id)) co_return std::unexpected(ImapCommandError{1, "unsearchable_message_id"});
  auto visit = co_await enter_folder(session, folder, work);
  if (!visit) co_return std::unexpected(folder_shut_command_error(visit.error()));
  auto found = co_await search_message_id(session, message_id);
  if (!found) co_return std::unexpected(found.error());
  co_return !found->empty();
}

asio::awaitable<std::expected<void, ImapCommandError>> imap_delete_uid(ImapSession& session, FolderRef folder,
                                                                       FolderWork work, std::int64_t uid) {
  // UID 0 does not exist, and a provisional (negative) UID is no server's.
  if (uid <= 0 || uid > 4294967295LL) co_return std::unexpected(ImapCommandError{1, "bad uid " + std::to_string(uid)});
  auto visit = co_await enter_folder(session, folder, work, FolderOpen::select_kept);
  if (!visit) co_return std::unexpected(folder_shut_command_error(visit.error()));
  const std::string set = std::to_string(uid);
  imap::Command store = uid_command("STORE", set);
  store.atom("+FLAGS.SILENT").atom("(\\Deleted)");
  auto stored = co_await run_step_command(session, std::move(store));
  if (!stored) co_return std::unexpected(stored.error());
  if (session.caps.uidplus) {
    imap::Command expunge = uid_command("EXPUNGE", set);
    auto expunged = co_await run_step_command(session, std::move(expunge));
    if (!expunged) co_return std::unexpected(expunged.error());
  }
  co_return std::expected<void, ImapCommandError>{};
}

StoreResult<std::optional<std::pair<std::string, std::string>>> find_role_mailbox(MailStore& store,
                                                                                 std::string_view account_id,
                                                                                 MailboxRole role) {
  using Answer = std::optional<std::pair<std::string, std::string>>;
  auto conn = store.write();
  auto st = conn->cached("SELECT id, path FROM mailboxes WHERE account_id = ?1 AND role = ?2 ORDER BY id LIMIT 1");
  if (!st) return std::unexpected(MailStoreError(st.error()));
  st->bind(1, account_id).bind(2, mailbox_role_text(role));
  auto row = st->step();
  if (!row) return std::unexpected(MailStoreError(row.error()));
  if (!*row) return Answer{};
  return Answer(std::pair{st->text(0), st->text(1)});
}

}  // namespace tevra
