#include "mail/session/folder_door.h"

#include <algorithm>

#include "mail/session/session_wire.h"
#include "net/imap/command.h"
#include "net/imap/records.h"
#include "util/log.h"
#include "util/text.h"

namespace tevra {

namespace asio = boost::asio;
using imap::ImapError;

std::string_view folder_work_name(FolderWork work) {
  switch (work) {
    case FolderWork::sync: return "sync";
    case FolderWork::status: return "STATUS poll";
    case FolderWork::withheld: return "withheld retry";
    case FolderWork::backfill: return "history fetch";
    case FolderWork::action: return "action";
    case FolderWork::body: return "body fetch";
    case FolderWork::sent_copy: return "Sent copy";
    case FolderWork::draft_copy: return "draft copy";
    case FolderWork::search: return "server search";
    case FolderWork::flags: return "flag fetch";
    case FolderWork::listing: return "message listing";
  }
  return "work";
}

bool folder_upkeep(FolderWork work) {
  return work == FolderWork::sync || work == FolderWork::status || work == FolderWork::withheld ||
         work == FolderWork::backfill || folder_step(work);
}

bool folder_step(FolderWork work) { return work == FolderWork::flags || work == FolderWork::listing; }

// Servers read a command's name without regard to case, so the door does too.
bool opens_folder(std::string_view verb) {
  return ascii_iequals(verb, "SELECT") || ascii_iequals(verb, "EXAMINE") || ascii_iequals(verb, "STATUS");
}

bool connection_alive(const ImapSession& session) {
  return session.last_answer && std::chrono::steady_clock::now() - *session.last_answer < kAnsweredJustBefore;
}

FolderFailure weigh_folder_failure(std::string_view command, const ImapError& error, bool alive_before,
                                   bool goodbye_before) {
  using K = ImapError::Kind;
  FolderFailure out;
  out.command = std::string(command);
  out.kind = error.kind;
  switch (error.kind) {
    case K::no:
    case K::unreadable:
    case K::validate:
    case K::append:
      out.blame = FolderBlame::refused;
      out.words = error.text.empty() ? error.description() : error.text;
      break;
    case K::bad:
    case K::parse:
      out.blame = FolderBlame::broke;
      out.words = error.description();
      break;
    case K::connection_lost:
      // Closed on the command by a server that had just answered, with a BYE in answer to it or
      // without: the command's doing. Closed by a server that had said BYE before the command went
      // (shutting down between commands), or on a connection quiet for long (dropped meanwhile), it
      // is the server's or the network's.
      out.blame = alive_before && !goodbye_before ? FolderBlame::broke : FolderBlame::network;
      out.words = error.description();
      break;
    case K::io:
      // The server answered this connection just before: silence now is this command's.
      if (alive_before && error.text == "timed out") {
        out.blame = FolderBlame::broke;
        out.words = "the server did not answer in time";
      } else {
        out.blame = FolderBlame::network;
        out.words = error.description();
      }
      break;
    case K::not_sent:
      out.blame = FolderBlame::network;
      out.words = error.description();
      break;
  }
  return out;
}

namespace {

// The folder's command broke the session: closed here, and told as the folder's end, not the
// account's.
void end_session(ImapSession& session, const FolderVisitRecord& record, bool on_open = false) {
  close_session(session);
  session.broken_by_folder = record.folder.mailbox_id;
  session.broken_on_open = on_open;
}

// The first failure of a visit is the one its gate weighs: one pass that meets several refusals
// costs the folder one delay, not several.
void report_failure(ImapSession& session, const std::shared_ptr<FolderVisitRecord>& record,
                    const FolderFailure& failure, bool on_open) {
  if (failure.blame == FolderBlame::network) return;
  // A BAD leaves the stream in step, but the session ends on it as on any break: the folder's
  // command, not the connection, is what went wrong, and the next session goes past it.
  if (failure.blame == FolderBlame::broke) end_session(session, *record, on_open);
  if (record->failed) return;
  record->failed = true;
  if (record->gate) record->gate->failed(record->folder, record->work, failure);
}

std::shared_ptr<FolderVisitRecord> live_visit(const ImapSession& session) {
  if (!session.visit || session.visit->ended) return nullptr;
  return session.visit;
}

// How a command run on the session ended, reported to the folder the session is in. `alive_before`:
// the connection had just answered as the command went (connection_alive); whether the server had
// said BYE by then the client tells.
void note_folder_command(ImapSession& session, std::string_view command,
                         const imap::ImapResult<imap::CommandResult>& result, bool alive_before) {
  const bool answered = result || result.error().kind == ImapError::Kind::no ||
                        result.error().kind == ImapError::Kind::bad ||
                        result.error().kind == ImapError::Kind::unreadable;
  if (answered) session.last_answer = std::chrono::steady_clock::now();
  if (result) return;
  auto record = live_visit(session);
  if (!record) return;
  // Outside its own folder's open, an action's or a fetch's refusal is its message's: the message
  // may be gone or the server may not send it. Only the open and a break are the folder's.
  const imap::ImapClient* client = SessionWire::client(session);
  const bool goodbye_before = client && client->said_goodbye_before_command();
  FolderFailure failure = weigh_folder_failure(command, result.error(), alive_before, goodbye_before);
  // A server that said why it closed on the command (its BYE) is quoted rather than the bare cut.
  if (failure.blame == FolderBlame::broke && !goodbye_before && client && client->said_goodbye() &&
      !client->goodbye_words().empty())
    failure.words = "the server said: " + client->goodbye_words();
  // Messages whose fetch failed before are asked for apart: whatever meets them is theirs.
  if (record->on_messages) {
    if (failure.blame == FolderBlame::broke) end_session(session, *record);
    return;
  }
  if (!folder_upkeep(record->work)) {
    // Work on the user's messages meets a BAD in step: a refusal, and the session goes on with the
    // others (the folder's own upkeep ends the session on one, since it may be out of step).
    if (failure.blame == FolderBlame::broke && result.error().kind == ImapError::Kind::bad)
      failure.blame = FolderBlame::refused;
    // Past the open, a command on one of the user's messages is that message's: a refusal leaves
    // the session to the others; a break ends the session but holds nothing else of the folder
    // back (the message carries its own failure, and is tried again at its own pace).
    if (!opens_folder(command)) {
      if (failure.blame == FolderBlame::broke) end_session(session, *record);
      return;
    }
  }
  report_failure(session, record, failure, opens_folder(command));
}

// An answer the command needed and could not have, found once the command had run.
void note_folder_answer_unusable(const ImapSession& session, std::string_view command, std::string_view why) {
  auto record = live_visit(session);
  if (!record || (!folder_upkeep(record->work) && !opens_folder(command))) return;
  if (record->failed) return;
  record->failed = true;
  FolderFailure failure;
  failure.blame = FolderBlame::refused;
  failure.command = std::string(command);
  failure.words = std::string(why);
  failure.kind = ImapError::Kind::unreadable;
  if (record->gate) record->gate->failed(record->folder, record->work, failure);
}

void log_unreadable_line(const ImapSession& session, std::string_view command, std::string_view why) {
  std::string where = session.owner.empty() ? std::string() : session.owner + ": ";
  if (!session.selected.empty()) where += session.selected + ": ";
  log_line("mail", where + std::string(command) + ": " + std::string(why));
}

// "UID SEARCH" of "UID SEARCH SINCE 01-Jan-2024": the command without its arguments.
std::string command_name(const imap::Command& command) {
  const std::string line = command.redacted();
  std::size_t end = line.find(' ');
  if (end != std::string::npos && ascii_iequals(std::string_view(line).substr(0, end), "UID"))
    end = line.find(' ', end + 1);
  return line.substr(0, end);
}

// Every command of the session goes out here, and its outcome reports to the folder it is for. An
// answer it needed and could not have is logged first (`log_unreadable`), so the line that says why
// comes before the folder's.
asio::awaitable<imap::ImapResult<imap::CommandResult>> send_and_note(ImapSession& session, std::string_view name,
                                                                     const imap::Command& command,
                                                                     imap::UntaggedFilter keep,
                                                                     imap::UntaggedSink sink,
                                                                     imap::UnreadableAnswers unreadable,
                                                                     bool log_unreadable) {
  imap::ImapClient* client = SessionWire::client(session);
  if (!client) co_return std::unexpected(ImapError{ImapError::Kind::not_sent, {}});
  const bool alive = connection_alive(session);
  auto r = co_await client->run(command, std::move(keep), std::move(sink), unreadable);
  if (log_unreadable && !r && r.error().kind == ImapError::Kind::unreadable)
    log_unreadable_line(session, name, r.error().text);
  note_folder_command(session, name, r, alive);
  co_return r;
}

}  // namespace

asio::awaitable<imap::ImapResult<imap::CommandResult>> run_command(ImapSession& session, const imap::Command& command,
                                                                   imap::UntaggedFilter keep, imap::UntaggedSink sink,
                                                                   imap::UnreadableAnswers unreadable) {
  const std::string name = command_name(command);
  // A folder is opened only through its door, which asks the folder's gate first.
  if (opens_folder(name))
    co_return std::unexpected(ImapError{ImapError::Kind::validate, name + " goes only through the folder's door"});
  co_return co_await send_and_note(session, name, command, std::move(keep), std::move(sink), unreadable, true);
}

void log_unreadable_answer(const ImapSession& session, const imap::Command& command, std::string_view why) {
  const std::string name = command_name(command);
  log_unreadable_line(session, name, why);
  note_folder_answer_unusable(session, name, why);
}

MessageScope::MessageScope(const ImapSession& session) : record_(live_visit(session)) {
  if (record_) record_->on_messages = true;
}

MessageScope::~MessageScope() {
  if (record_) record_->on_messages = false;
}

FolderStep::FolderStep(const ImapSession& session, FolderWork step) : record_(live_visit(session)), step_(step) {
  if (!record_) return;
  outer_ = record_->work;
  outer_failed_ = record_->failed;
  record_->work = step;
  record_->failed = false;
}

FolderStep::~FolderStep() {
  if (!record_) return;
  // What the step met was weighed as the step's: the work around it is judged on its own commands.
  record_->work = outer_;
  record_->failed = outer_failed_;
}

std::optional<std::string> FolderStep::held() const {
  if (!record_ || !record_->gate) return std::nullopt;
  return record_->gate->held(record_->folder, step_);
}

void FolderStep::worked() const {
  if (record_ && record_->gate) record_->gate->worked(record_->folder, step_);
}

FolderVisit::FolderVisit(std::shared_ptr<FolderVisitRecord> record, SelectInfo opened, bool fresh, bool looked)
    : record_(std::move(record)), opened_(opened), fresh_(fresh), looked_(looked) {}

FolderVisit& FolderVisit::operator=(FolderVisit&& other) noexcept {
  if (this != &other) {
    end();
    record_ = std::move(other.record_);
    opened_ = other.opened_;
    fresh_ = other.fresh_;
    looked_ = other.looked_;
  }
  return *this;
}

FolderVisit::~FolderVisit() { end(); }

void FolderVisit::end() {
  if (record_) record_->ended = true;
  record_.reset();
}

namespace {

imap::UntaggedFilter open_filter() { return imap::keep_names({"OK", "EXISTS"}); }
imap::UntaggedFilter status_filter() { return imap::keep_names({"STATUS"}); }
// Built outside the coroutines: braced lists of literals there trip g++ 12.
std::vector<std::string> names(const char* name) { return {name}; }
constexpr const char* kNoUidValidity = "no UIDVALIDITY in the answer";

std::shared_ptr<FolderVisitRecord> begin_visit(ImapSession& session, const FolderRef& folder, FolderWork work) {
  auto record = std::make_shared<FolderVisitRecord>();
  record->folder = folder;
  record->work = work;
  record->gate = session.gate;
  if (session.visit) session.visit->ended = true;
  session.visit = record;
  return record;
}

FolderShut shut_by(ImapError error) {
  FolderShut shut;
  shut.words = error.description();
  shut.error = std::move(error);
  return shut;
}

// The session's commands went to a folder that answered none of this: the visit is over.
FolderShut shut_visit(const std::shared_ptr<FolderVisitRecord>& record, ImapError error) {
  record->ended = true;
  return shut_by(std::move(error));
}

// Past its open, nothing the work on the user's messages meets is the folder's: the open is all it
// shows of the folder, so once the folder is open a fault that work met there is over. The folder's
// own upkeep goes well only once its driver says so.
void open_worked(const FolderVisitRecord& record) {
  if (!folder_upkeep(record.work) && record.gate) record.gate->worked(record.folder, record.work);
}

SelectInfo kept_info(const ImapSession& session) {
  SelectInfo info;
  info.uid_validity = session.selected_uid_validity;
  if (session.seen_uid_next != 0) info.uid_next = session.seen_uid_next;
  return info;
}

asio::awaitable<imap::ImapResult<SelectInfo>> open_command(ImapSession& session, const std::string& path,
                                                           const char* verb) {
  imap::Command open(verb);
  // Paths go as quoted strings; one that can't be quoted (8-bit, as from a UTF8=ACCEPT server) goes
  // as a literal, and CR/LF stops the command here.
  open.astring(path);
  if (session.caps.condstore) open.atom("(CONDSTORE)");
  // A read-only open (bodies, the server search) needs nothing of the answer; a SELECT for the
  // folder's upkeep needs its count and UIDVALIDITY.
  const bool examine = std::string_view(verb) == "EXAMINE";
  if (!examine) open.requires_answer(names("EXISTS"));
  session.selected.clear();
  session.seen_uid_next = 0;
  session.selected_uid_validity = 0;
  // An answer that can't be read (a PERMANENTFLAGS list of a megabyte, say) is passed over: what
  // the folder needs is judged below from what did come.
  auto r = co_await send_and_note(session, verb, open, open_filter(), {}, imap::UnreadableAnswers::salvage, false);
  if (!r) co_return std::unexpected(std::move(r).error());
  SelectInfo info;
  bool have_validity = false;
  bool have_exists = false;
  auto take_codes = [&](const imap::Response& resp) {
    if (auto v = imap::code_number(resp, "UIDVALIDITY"); v && *v <= UINT32_MAX) {
      info.uid_validity = static_cast<std::uint32_t>(*v);
      have_validity = true;
    }
    if (auto v = imap::code_number(resp, "UIDNEXT"); v && *v <= UINT32_MAX) info.uid_next = static_cast<std::uint32_t>(*v);
    if (auto v = imap::code_number(resp, "HIGHESTMODSEQ")) info.highest_modseq = *v;
  };
  for (const imap::Response& resp : r->untagged) {
    if (resp.name == "EXISTS" && resp.number) {
      info.exists = *resp.number;
      have_exists = true;
    } else {
      take_codes(resp);
    }
  }
  take_codes(r->completion);
  // What was passed over may have held the UIDVALIDITY, the count or the UIDNEXT (without which
  // the next pass would take the folder for a new one): when any of them is missing, the
  // passed-over answer is why.
  if (!examine && r->unreadable > 0 && (!have_validity || !have_exists || !info.uid_next)) {
    const std::string what = r->first_unreadable_name.empty() ? "an answer" : r->first_unreadable_name + " answer";
    const ImapError error{ImapError::Kind::unreadable, what + " could not be read: " + r->first_unreadable};
    log_unreadable_answer(session, open, error.text);
    co_return std::unexpected(error);
  }
  if (!have_validity && !examine) {
    log_unreadable_answer(session, open, kNoUidValidity);
    co_return std::unexpected(ImapError{ImapError::Kind::unreadable, kNoUidValidity});
  }
  session.selected = path;
  session.seen_uid_next = info.uid_next.value_or(0);
  session.selected_read_only = examine;
  session.selected_uid_validity = info.uid_validity;
  co_return info;
}

// The "[mail]" line of a STATUS answer that could not be had. STATUS names its folder, which need
// not be the one selected: the line names the folder asked.
void log_unreadable_status(const ImapSession& session, const std::string& path, std::string_view why) {
  std::string where = session.owner.empty() ? std::string() : session.owner + ": ";
  log_line("mail", where + path + ": STATUS: " + std::string(why));
}

asio::awaitable<imap::ImapResult<MailboxStatus>> status_command(ImapSession& session, const std::string& path) {
  imap::Command status("STATUS");
  status.astring(path).atom(session.caps.condstore ? "(UIDNEXT UIDVALIDITY MESSAGES HIGHESTMODSEQ)"
                                                   : "(UIDNEXT UIDVALIDITY MESSAGES)");
  status.requires_answer(names("STATUS"));
  auto r = co_await send_and_note(session, "STATUS", status, status_filter(), {}, imap::UnreadableAnswers::fail, false);
  if (!r) {
    if (r.error().kind == ImapError::Kind::unreadable) log_unreadable_status(session, path, r.error().text);
    co_return std::unexpected(std::move(r).error());
  }
  std::optional<std::string> unreadable;  // the line came whole: the stream is in step
  for (const imap::Response& resp : r->untagged) {
    auto s = imap::read_status(resp);
    if (!s) {
      if (!unreadable) unreadable = "STATUS answer could not be read: " + s.error();
      continue;
    }
    // Servers answer with the name as they list it, which may differ in quoting only.
    if (s->mailbox != path && !(ascii_iequals(path, "INBOX") && ascii_iequals(s->mailbox, "INBOX"))) continue;
    MailboxStatus out;
    out.messages = s->messages;
    out.uid_next = s->uidnext;
    out.uid_validity = s->uidvalidity;
    out.highest_modseq = s->highestmodseq;
    co_return out;
  }
  const ImapError error{ImapError::Kind::unreadable, unreadable.value_or("no STATUS answer for the mailbox")};
  log_unreadable_status(session, path, error.text);
  note_folder_answer_unusable(session, "STATUS", error.text);
  co_return std::unexpected(error);
}

// A connection quiet for a while is looked at (NOOP) before a folder's command goes on it: one
// dropped meanwhile then fails here, the network's doing, and no folder is blamed for it; one that
// answers makes whatever the folder's command meets next that command's own. True when it looked.
asio::awaitable<imap::ImapResult<bool>> make_sure_alive(ImapSession& session) {
  if (connection_alive(session)) co_return false;
  const imap::Command noop("NOOP");
  auto r = co_await run_command(session, noop);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return true;
}

bool kept_open(const ImapSession& session, const std::string& path, FolderOpen open) {
  if (session.selected.empty() || session.selected != path) return false;
  if (open == FolderOpen::examine) return true;
  return open == FolderOpen::select_kept && !session.selected_read_only;
}

}  // namespace

std::string folder_shut_text(const FolderShut& shut) {
  if (shut.held || !shut.error) return shut.words;
  if (shut.error->kind == ImapError::Kind::unreadable && shut.error->text == kNoUidValidity) return "imap:no_uidvalidity";
  return imap_error_text(*shut.error);
}

ImapCommandError folder_shut_command_error(const FolderShut& shut) {
  return ImapCommandError{ImapCommandError::kOther, folder_shut_text(shut), shut.held};
}

asio::awaitable<std::expected<FolderVisit, FolderShut>> enter_folder(ImapSession& session, FolderRef folder,
                                                                     FolderWork work, FolderOpen open) {
  if (session.gate)
    if (auto words = session.gate->held(folder, work)) co_return std::unexpected(FolderShut{true, std::move(*words), {}});
  if (!SessionWire::client(session)) co_return std::unexpected(shut_by(ImapError{ImapError::Kind::not_sent, {}}));
  if (session.visit) session.visit->ended = true;
  auto alive = co_await make_sure_alive(session);
  if (!alive) co_return std::unexpected(shut_by(std::move(alive).error()));
  auto record = begin_visit(session, folder, work);
  if (open == FolderOpen::none) co_return FolderVisit(record, SelectInfo{}, false, *alive);
  if (kept_open(session, folder.path, open)) {
    open_worked(*record);
    co_return FolderVisit(record, kept_info(session), false, *alive);
  }
  auto opened = co_await open_command(session, folder.path, open == FolderOpen::examine ? "EXAMINE" : "SELECT");
  if (!opened) co_return std::unexpected(shut_visit(record, std::move(opened).error()));
  open_worked(*record);
  co_return FolderVisit(record, *opened, true);
}

asio::awaitable<std::expected<MailboxStatus, FolderShut>> folder_status(ImapSession& session, FolderRef folder,
                                                                        FolderWork work) {
  if (session.gate)
    if (auto words = session.gate->held(folder, work)) co_return std::unexpected(FolderShut{true, std::move(*words), {}});
  if (!SessionWire::client(session)) co_return std::unexpected(shut_by(ImapError{ImapError::Kind::not_sent, {}}));
  // STATUS leaves the selected folder as it was, and so the work done in it.
  const std::shared_ptr<FolderVisitRecord> before = session.visit && !session.visit->ended ? session.visit : nullptr;
  if (before) before->ended = true;  // the look below is no command of that work
  std::expected<MailboxStatus, FolderShut> out;
  if (auto alive = co_await make_sure_alive(session); !alive) {
    out = std::unexpected(shut_by(std::move(alive).error()));
  } else {
    auto record = begin_visit(session, folder, work);
    auto status = co_await status_command(session, folder.path);
    record->ended = true;
    if (status) out = std::move(*status);
    else out = std::unexpected(shut_by(std::move(status).error()));
  }
  // Whichever way it went, the work under way in the selected folder goes on reporting.
  if (before) {
    before->ended = false;
    session.visit = before;
  }
  co_return out;
}

asio::awaitable<imap::ImapResult<FolderWatch>> watch_folder(ImapSession& session, std::chrono::milliseconds limit,
                                                           std::function<bool()> wanted) {
  using Event = imap::ImapClient::IdleEvent;
  imap::ImapClient* client = SessionWire::client(session);
  if (!client) co_return std::unexpected(ImapError{ImapError::Kind::not_sent, {}});
  if (auto started = co_await client->idle_start(); !started) co_return std::unexpected(std::move(started).error());
  const auto end = std::chrono::steady_clock::now() + limit;
  FolderWatch seen = FolderWatch::quiet;
  // The wait goes in short looks, so a folder set aside meanwhile is not watched on for the rest of
  // the limit.
  for (;;) {
    const auto left = std::chrono::duration_cast<imap::Duration>(end - std::chrono::steady_clock::now());
    auto waited = co_await client->idle_wait(std::clamp<imap::Duration>(left, imap::Duration::zero(), kWatchLook));
    if (!waited) co_return std::unexpected(std::move(waited).error());
    if (*waited == Event::closed) co_return FolderWatch::closed;
    if (*waited == Event::news) {
      seen = FolderWatch::news;
      break;
    }
    if (std::chrono::steady_clock::now() >= end || (wanted && !wanted())) break;
  }
  if (auto done = co_await client->idle_done(); !done) co_return std::unexpected(std::move(done).error());
  co_return seen;
}

}  // namespace tevra
