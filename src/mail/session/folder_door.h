#pragma once
// The one door to a folder, and the only way a driver sends anything on a session. Whatever work
// opens a folder on a session (SELECT, EXAMINE, or asks its STATUS) comes through here: the
// session's gate says whether that work may touch the folder now, and while the folder is open
// every command the session runs (run_command, IDLE) reports how it ended to that gate, which alone
// decides what it costs. The commands that open a folder are built only in folder_door.cpp;
// run_command refuses them however they are spelled, and the connection itself is out of the
// drivers' reach (session_wire.h), so a driver cannot go round the door.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "net/imap/client.h"

namespace tevra {

// Which of the account's works touches a folder. The first four and the last two are the folder's
// own upkeep and wait out any fault of it; the others need only that the folder opens.
enum class FolderWork : std::uint8_t {
  sync,        // a whole pass: SELECT, the window's search, flags and headers (any driver of it)
  status,      // a STATUS poll
  withheld,    // the retry of messages the server kept back
  backfill,    // older mail fetched below the folder's floor
  action,      // the user's actions replayed (flags, moves, copies)
  body,        // bodies and attachments fetched, for the prefetch or the user
  sent_copy,   // the Sent copy of a message sent
  draft_copy,  // a draft's server copy
  search,      // the server search
  // Steps of a sync that fail alone: inside a pass (FolderStep), after the folder opened.
  flags,    // the flag fetch: the changes since a mod-sequence, or the sweep, and the recheck
  listing,  // the window's search of a folder synced before
};

// "sync", "STATUS poll", …: for log lines.
[[nodiscard]] std::string_view folder_work_name(FolderWork work);
// Whether the work is the folder's own upkeep (held by any fault of the folder).
[[nodiscard]] bool folder_upkeep(FolderWork work);
// Whether the work is a step of a sync whose fault is its own: it holds that step, never the
// folder's open nor the rest of the pass.
[[nodiscard]] bool folder_step(FolderWork work);

// A folder as the door knows it: the account's mailbox id (the gate's key) and the server's path.
struct FolderRef {
  std::string mailbox_id;
  std::string path;
};

struct SelectInfo {
  std::optional<std::uint64_t> highest_modseq;
  std::optional<std::uint32_t> uid_next;
  std::uint32_t uid_validity = 0;
  std::uint32_t exists = 0;
};

struct MailboxStatus {
  std::optional<std::uint32_t> messages;  // none when the answer leaves it out
  std::optional<std::uint32_t> uid_next, uid_validity;
  std::optional<std::uint64_t> highest_modseq;
};

// Whose doing a failed command of a folder's work was.
enum class FolderBlame : std::uint8_t {
  // A NO, an answer the command needed that never came or can't be read while the stream stayed in
  // step, a name that can't be sent: the folder's alone, and the session goes on.
  refused,
  // A BAD, an answer out of step, the server closing the connection on it, or no answer in time on
  // a connection that had answered other commands: the folder's, and the session ends.
  broke,
  // A socket error, a time-out before the connection answered anything, a command never sent (the
  // connection was lost already): the network's, no fault of the folder's.
  network,
};

struct FolderFailure {
  FolderBlame blame = FolderBlame::network;
  std::string command;  // "SELECT", "UID FETCH", …
  std::string words;    // the server's words, or what went wrong
  imap::ImapError::Kind kind = imap::ImapError::Kind::io;
};

// How `error`, met by `command`, is weighed. `alive_before`: the connection had answered a command
// just before this one was sent (connection_alive), so silence, a BYE or a close now is this
// command's; `goodbye_before`: the server had said BYE before the command went, so it was closing
// the connection of its own accord whatever the command was.
[[nodiscard]] FolderFailure weigh_folder_failure(std::string_view command, const imap::ImapError& error,
                                                 bool alive_before, bool goodbye_before = false);

// How recent an answer shows the connection alive as the next command goes.
inline constexpr std::chrono::seconds kAnsweredJustBefore{10};
// Whether the connection answered a command within kAnsweredJustBefore.
[[nodiscard]] bool connection_alive(const ImapSession& session);

// An account's rules for its folders, as the door asks them. The account task sets its gate
// (mail/host/folder_gate.h) on every session of the account; a session without one opens any
// folder for any work and reports to nobody.
class FolderGate {
 public:
  virtual ~FolderGate() = default;
  // None: `work` may touch the folder now; else the words it is held with.
  [[nodiscard]] virtual std::optional<std::string> held(const FolderRef& folder, FolderWork work) = 0;
  // The work went well: the fault it shows over is forgotten. The door says so of the work on the
  // user's messages once the folder is open; the upkeep's drivers say it of theirs.
  virtual void worked(const FolderRef& folder, FolderWork work) = 0;
  // A command of the work failed, weighed as `failure`.
  virtual void failed(const FolderRef& folder, FolderWork work, const FolderFailure& failure) = 0;
};

// The work a session is doing in a folder, as the session's commands report to it.
struct FolderVisitRecord {
  FolderRef folder;
  FolderWork work = FolderWork::sync;
  std::shared_ptr<FolderGate> gate;
  bool ended = false;
  bool failed = false;  // a command of it failed
  // The commands sent now name messages whose fetch ended a session before (MessageScope).
  bool on_messages = false;
};

// Why the door did not open.
struct FolderShut {
  bool held = false;  // the gate holds the folder: nothing was sent
  std::string words;  // the gate's words, or the error's description
  std::optional<imap::ImapError> error;  // what the command met, when one was sent
};

// A folder open on the session for one work: while it lives, every command the session runs counts
// for that work of that folder. Ends when it goes out of scope, or when the session enters another.
class FolderVisit {
 public:
  FolderVisit() = default;
  FolderVisit(std::shared_ptr<FolderVisitRecord> record, SelectInfo opened, bool fresh, bool looked = false);
  FolderVisit(FolderVisit&&) noexcept = default;
  FolderVisit& operator=(FolderVisit&& other) noexcept;
  FolderVisit(const FolderVisit&) = delete;
  FolderVisit& operator=(const FolderVisit&) = delete;
  ~FolderVisit();

  // What SELECT or EXAMINE answered; for a folder the session had open, what it answered then.
  [[nodiscard]] const SelectInfo& opened() const { return opened_; }
  // Whether this visit sent SELECT or EXAMINE (not kept from before).
  [[nodiscard]] bool fresh() const { return fresh_; }
  // Whether the door looked at the connection (NOOP) as it let the visit in: a folder kept open has
  // then shown the server's news since the session last looked.
  [[nodiscard]] bool looked() const { return looked_; }

 private:
  void end();
  std::shared_ptr<FolderVisitRecord> record_;
  SelectInfo opened_;
  bool fresh_ = false;
  bool looked_ = false;
};

// While it lives, the commands the session sends in the folder it is in name messages asked for
// apart (a header fetch narrowed down to the message that breaks it, or one message alone): a break
// of one of them ends the session as any break does, but is those messages' doing, not the folder's,
// and its gate hears nothing of it; nor of a refusal, which the messages carry too.
class MessageScope {
 public:
  explicit MessageScope(const ImapSession& session);
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;
  ~MessageScope();

 private:
  std::shared_ptr<FolderVisitRecord> record_;
};

// While it lives, the commands the session sends in the folder it is in are a step of the work under
// way there (`step`, folder_step), which the gate weighs alone: a refusal or a break of them is that
// step's fault, kept apart from the folder's, and does not count as the visit's own failure. A break
// still ends the session. Without an open visit it does nothing.
class FolderStep {
 public:
  FolderStep(const ImapSession& session, FolderWork step);
  FolderStep(const FolderStep&) = delete;
  FolderStep& operator=(const FolderStep&) = delete;
  ~FolderStep();
  // None: the step may run now; else the gate's words while it waits out its own fault.
  [[nodiscard]] std::optional<std::string> held() const;
  // The step went well (or had nothing to do): the gate forgets its fault.
  void worked() const;

 private:
  std::shared_ptr<FolderVisitRecord> record_;
  FolderWork step_;
  FolderWork outer_ = FolderWork::sync;
  bool outer_failed_ = false;
};

// How the door opens the folder.
enum class FolderOpen : std::uint8_t {
  select,       // SELECT, always sent
  select_kept,  // SELECT, unless the session has the folder selected read-write already
  examine,      // EXAMINE, unless the session has the folder open already (either way)
  none,         // nothing sent: APPEND to it
};

// Enters the folder for `work`: asks the session's gate, then opens it as `open` says. A SELECT or
// EXAMINE answer without UIDVALIDITY fails as an answer that could not be read. For the work on the
// user's messages the open is all that is the folder's: once the folder is open, its gate forgets
// the fault that work met there.
[[nodiscard]] boost::asio::awaitable<std::expected<FolderVisit, FolderShut>> enter_folder(
    ImapSession& session, FolderRef folder, FolderWork work, FolderOpen open = FolderOpen::select);

// STATUS of the folder (UIDNEXT UIDVALIDITY MESSAGES, and HIGHESTMODSEQ with CONDSTORE), asked for
// `work` through the gate. The folder the session has open stays open. As with a visit, the door
// tells the gate of a failure; that the work went well is for its driver to say.
[[nodiscard]] boost::asio::awaitable<std::expected<MailboxStatus, FolderShut>> folder_status(
    ImapSession& session, FolderRef folder, FolderWork work = FolderWork::status);

// The text a failed open is told with: "imap:no_uidvalidity", "imap:no response: …", or the gate's
// words for a held folder.
[[nodiscard]] std::string folder_shut_text(const FolderShut& shut);
// The same as a one-operation driver's error: `held` set when the gate held it and nothing was sent.
[[nodiscard]] ImapCommandError folder_shut_command_error(const FolderShut& shut);

// Runs one command on the session (see ImapClient::run) and reports how it ended to the folder the
// session is in. A command that opens a folder is refused (kind validate, nothing sent): it goes
// through enter_folder or folder_status. When an answer it needed had to be passed over, it fails
// with kind unreadable and one "[mail]" line names the account, the mailbox and the command.
[[nodiscard]] boost::asio::awaitable<imap::ImapResult<imap::CommandResult>> run_command(
    ImapSession& session, const imap::Command& command, imap::UntaggedFilter keep = {}, imap::UntaggedSink sink = {},
    imap::UnreadableAnswers unreadable = imap::UnreadableAnswers::fail);

// The one "[mail]" line of an answer the command needed and could not have (account, mailbox,
// command, why), for callers that find so once it has run; a folder's upkeep counts it as refused.
void log_unreadable_answer(const ImapSession& session, const imap::Command& command, std::string_view why);

// How a watch in an open folder ended: the server told news, the time passed (or the watch was no
// longer wanted) and IDLE was left in step, or the server closed the connection.
enum class FolderWatch : std::uint8_t { news, quiet, closed };
// How often a watch asks whether it is still wanted.
inline constexpr std::chrono::seconds kWatchLook{5};
// IDLE in the folder the session has open (enter it first), up to `limit`. `wanted` is asked every
// kWatchLook: once it answers false (the folder was set aside meanwhile, say), IDLE is left.
[[nodiscard]] boost::asio::awaitable<imap::ImapResult<FolderWatch>> watch_folder(
    ImapSession& session, std::chrono::milliseconds limit, std::function<bool()> wanted);

// Whether `verb` opens a folder, in any case: such commands go only through the door.
[[nodiscard]] bool opens_folder(std::string_view verb);

}  // namespace tevra
